#include "kestro/proxy/protocols/http/filters/directive_fetcher.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/request_service_helpers.hpp"
#include "kestro/proxy/resolvers/credentials.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::directive_fetcher";
constexpr std::string_view kTransportProtocol = "TCP";

}  // namespace

void record_resolver_error(shared::BaseContext& context, const resolvers::ResolverError& error) {
  // Each kind is met by every request while the control plane answers what it should not: a line
  // a second for each.
  static core::log::LineThrottle unparsed;
  static core::log::LineThrottle no_credential;
  static core::log::LineThrottle host_mismatch;
  switch (error.kind()) {
    case resolvers::ResolverError::Kind::CannotGetDirective:
      context.event_severity = directive::EventSeverity::kWarning;
      return;
    case resolvers::ResolverError::Kind::CannotParseDirective:
      KESTRO_ERROR_THROTTLED(unparsed, kTarget, "Unable to parse directive: {}", error.message());
      context.set_error(std::string(kUnableToParseDirective), directive::EventSeverity::kError);
      return;
    case resolvers::ResolverError::Kind::CannotGetCredential:
      KESTRO_ERROR_THROTTLED(no_credential, kTarget, "Unable to fetch directive credential: {}",
                             error.message());
      context.set_error(std::string(kUnableToFetchDirectiveCredential),
                        directive::EventSeverity::kError);
      return;
    case resolvers::ResolverError::Kind::DirectiveHostMismatch:
      KESTRO_ERROR_THROTTLED(host_mismatch, kTarget, "{}", error.message());
      context.set_error(std::string(kDirectiveHostMismatchPrefix) + error.message() + ".",
                        directive::EventSeverity::kError);
      return;
  }
}

namespace {

// What the resolution leaves in the context.
void conclude(shared::BaseContext& context, resolvers::SharedDirectiveResult resolved) {
  if (resolved) {
    context.set_directive(std::move(*resolved));
  } else {
    record_resolver_error(context, resolved.error());
  }
  KESTRO_DEBUG(kTarget, "DirectiveFetcher filter end.");
}

}  // namespace

StepResult DirectiveFetcher::process(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "DirectiveFetcher filter start.");
  // A tunnel's requests carry the tunnel's directive already.
  if (!message.request || context.directive) return StepResult::Continue();

  // The directive is asked for exactly where the request goes: the destination its head
  // decided.
  const shared::DestinationDecision& decision = context.target.destination();
  const shared::Destination* decided = decision.decided();
  std::optional<core::Result<HostHeaderTarget>> made_in_place;
  std::optional<std::string_view> fault;
  if (decision.outcome == shared::DestinationDecision::Outcome::kUndecided) {
    // A request that no head reader read (one made in place) is described by the Host entry
    // the context recorded.
    made_in_place = target_from_host_header(context);
    if (!*made_in_place) fault = made_in_place->error().message();
  } else if (decision.outcome == shared::DestinationDecision::Outcome::kRefused) {
    fault = decision.detail;
  } else if (decided == nullptr) {
    fault = "Missing host Header!";
  }
  if (fault || !context.client_socket_addr) {
    const std::string_view reason = fault ? *fault : "Could not get source addr!";
    KESTRO_ERROR(kTarget, "Could not build directive req for {}: {}",
                 std::string_view(context.request_uri.buffer()), reason);
    context.event_severity = directive::EventSeverity::kWarning;
    return StepResult::Continue();
  }
  const std::string_view target_host = decided != nullptr ? decided->host : (*made_in_place)->host;
  const std::uint16_t target_port = decided != nullptr ? decided->port : (*made_in_place)->port;
  // A keep-alive connection asks for the directive of the same request again: its request is
  // read where the connection keeps it, not made again.
  const auto* kept_request =
      context.directive_key != nullptr
          ? context.directive_key->request_for(*context.client_socket_addr, target_host,
                                               target_port, kTransportProtocol, context.proxy_port)
          : nullptr;
  if (kept_request != nullptr) {
    context.directive_request.refer_to(*kept_request);
  } else {
    context.directive_request.emplace(*context.client_socket_addr, std::string(target_host),
                                      target_port, std::string(kTransportProtocol),
                                      context.proxy_port);
  }
  const auto* assessments = resolvers::request_assessments_now(context, *context.directive_request,
                                                               services_.gather_assessments_now);
  if (assessments == nullptr) return StepResult::Wait(fetch(context));
  // Outside a served connection there is no key to keep.
  std::optional<cache::ConnectionDirectiveKey> unkept;
  auto& kept_key = context.directive_key != nullptr ? *context.directive_key : unkept.emplace();
  const std::string& key =
      resolvers::directive_lookup_key(*context.directive_request, *assessments, kept_key);
  auto hit = resolvers::cached_directive_host(*context.directive_request, key, cache_,
                                              context.directive_key);
  if (!hit) return StepResult::Wait(fetch_after_miss(context, key));
  conclude(context, std::move(*hit));
  return StepResult::Continue();
}

boost::asio::awaitable<void> DirectiveFetcher::fetch(shared::BaseContext& context) {
  const auto* assessments = co_await resolvers::request_assessments(
      context, *context.directive_request, services_.gather_assessments);
  cache::ConnectionDirectiveKey unkept;
  auto& kept_key = context.directive_key != nullptr ? *context.directive_key : unkept;
  conclude(context, co_await resolvers::check_directive_host(
                        *context.directive_request, *assessments, kept_key,
                        context.control_plane_client, cache_, services_));
}

boost::asio::awaitable<void> DirectiveFetcher::fetch_after_miss(shared::BaseContext& context,
                                                                std::string key) {
  conclude(context, co_await resolvers::directive_host_after_miss(
                        *context.directive_request, *context.assessments, std::move(key),
                        context.control_plane_client, cache_, services_));
}

}  // namespace kestro::proxy::protocols::http::filters
