#include "kestro/proxy/protocols/http/filters/destination_setter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"
#include "kestro/proxy/protocols/shared/visible_ascii.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::destination_setter";
constexpr std::string_view kDefaultScheme = "http";

// The request cannot go on toward a destination: the client gets 400 and the event the reason.
// `reason` never holds header bytes, so it is safe to log.
void refuse(std::string_view reason, shared::BaseContext& context, WorkloadMessage& message) {
  std::string error = fmt::format("Invalid destination: {}", reason);
  KESTRO_WARN(kTarget, "{}", error);
  context.set_error(std::move(error), directive::EventSeverity::kError);
  respond_with_status(400, std::string(), context, message);
}

}  // namespace

DestinationSetter& DestinationSetter::shared_instance() {
  static DestinationSetter instance;
  return instance;
}

StepResult DestinationSetter::process(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "DestinationSetter filter start.");
  if (!message.request) return StepResult::Continue();
  auto& head = message.request->head;

  // A request that no head reader read (one made in place) is decided here by the same rules,
  // from its Host field and its target, for this step alone: the later steps read the URI it
  // writes, and nothing of it is left for another such request on the same context.
  std::optional<shared::ParsedTarget> made_in_place;
  shared::DestinationDecision* decided = &context.target.destination();
  if (decided->outcome == shared::DestinationDecision::Outcome::kUndecided) {
    std::optional<std::string_view> forwarded_proto;
    for (const auto& field : head) {
      if (boost::beast::iequals(field.name_string(), "x-forwarded-proto")) {
        forwarded_proto = field.value();
        break;
      }
    }
    auto& reading = made_in_place.emplace();
    reading.of(head.target());
    reading.decide_destination(head.value_of(beast_http::field::host), forwarded_proto);
    decided = &reading.destination();
  }
  shared::DestinationDecision& decision = *decided;
  if (decision.outcome == shared::DestinationDecision::Outcome::kNoHost) {
    refuse("no Host header", context, message);
    return StepResult::Continue();
  }
  if (decision.reason == shared::kHostNotVisibleAscii) {
    refuse(shared::kHostNotVisibleAscii, context, message);
    return StepResult::Continue();
  }
  const auto& target = context.target.of(head.target());
  if (!target) {
    refuse("request target is not a URI", context, message);
    return StepResult::Continue();
  }
  if (target->form == shared::TargetForm::kAuthority &&
      head.method() != beast_http::verb::connect) {
    refuse("request target in authority form has no path", context, message);
    return StepResult::Continue();
  }
  if (target->form == shared::TargetForm::kAsterisk) {
    refuse("request target in asterisk form has no path", context, message);
    return StepResult::Continue();
  }
  const bool tunnelled = context.tunnel_port && context.server_workload_host;
  if (decision.outcome == shared::DestinationDecision::Outcome::kRefused) {
    // The host the client wrote is no destination: the event names none.
    if (!tunnelled) context.server_workload_host.reset();
    refuse(decision.reason, context, message);
    return StepResult::Continue();
  }

  shared::Destination& destination = decision.value;
  if (tunnelled) {
    // A request read from a decrypted tunnel goes where the client opened the tunnel to, over
    // TLS as the client believes it is speaking: never in clear text and never to another port.
    // The tunnel's host check has held its Host to that host and port.
    shared::decide_tunnel_destination(decision, *context.server_workload_host,
                                      *context.tunnel_port);
  } else {
    if (decision.scheme_defaulted) {
      KESTRO_WARN(kTarget, "Unable to get a URI scheme from the request. Defaulting to: {}.",
                  kDefaultScheme);
    }
    if (decision.port_defaulted_for_other_scheme) {
      KESTRO_WARN(kTarget, "Scheme other than HTTP or HTTPS found: {}. Using port 80.",
                  destination.scheme);
    }
  }

  // The directive chose where its service listens, and how: that is the destination now, for
  // the loop check, the connection, its TLS name check and the event alike.
  if (context.directive) {
    if (const auto& endpoint = context.directive->server_workload.service_endpoint) {
      destination.scheme.assign(endpoint->tls ? "https" : "http");
      destination.port = endpoint->port;
    }
  }
  // The event names the host the request goes to (an origin-form request outside a tunnel
  // names none).
  if (context.server_workload_host && *context.server_workload_host != destination.host) {
    context.server_workload_host = destination.host;
  }

  const std::string_view scheme = destination.scheme;
  const std::string_view host = destination.host;
  const bool ipv6 = destination.kind == shared::Destination::HostKind::kIpv6;
  const std::uint16_t port = destination.port;

  // Written piece by piece into one string: this runs for every request.
  std::array<char, 8> port_digits;
  const auto port_end = std::to_chars(port_digits.data(), port_digits.data() + port_digits.size(),
                                      static_cast<unsigned>(port))
                            .ptr;
  const std::string_view port_text(port_digits.data(),
                                   static_cast<std::size_t>(port_end - port_digits.data()));
  // A scratch of the worker's: the target reading and the head each keep a copy of their own.
  thread_local std::string composed;
  composed.clear();
  composed.reserve(scheme.size() + 3 + host.size() + 3 + port_text.size() + target->path.size() +
                   (target->query ? target->query->size() + 1 : 0));
  composed.append(scheme).append("://");
  const std::size_t authority_at = composed.size();
  if (ipv6) {
    composed.append("[").append(host).append("]:");
  } else {
    composed.append(host).append(":");
  }
  composed.append(port_text);
  const std::size_t authority_size = composed.size() - authority_at;
  // The path and query as the client wrote them; CONNECT's authority form has none.
  composed.append(target->path);
  if (target->query) {
    composed.push_back('?');
    composed.append(*target->query);
  }
  const std::string_view authority =
      std::string_view(composed).substr(authority_at, authority_size);
  // The host must stay the host: a Host text that brings its own delimiters ("a:1:2", "h/x?",
  // "user@h", an empty one) does not name one destination.
  // From here `target` reads the composed text.
  const auto& uri = context.target.of(composed);
  if (!uri || uri->form != shared::TargetForm::kAbsolute || uri->authority.userinfo ||
      uri->authority.host.empty() || uri->authority.text != authority) {
    refuse("Host header value does not form a URI", context, message);
    return StepResult::Continue();
  }
  KESTRO_DEBUG(kTarget, "Updated Destination URI: {}", shared::RecordedUri::of(uri).buffer());
  // Beast writes a target into a new allocation, even the one it holds: an absolute-form
  // target that names its Host and port is already the destination.
  if (head.target() != composed) head.target(composed);
  KESTRO_DEBUG(kTarget, "DestinationSetter filter end.");
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
