#include "kestro/proxy/protocols/http/filters/headers_injector.hpp"

#include <string_view>
#include <variant>

#include "kestro/core/log.hpp"
#include "kestro/net/headers.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::headers_injector";

}  // namespace

const types::AgentProxyDirectiveFiltersInjectHTTP* http_inject_filters(
    const directive::AgentProxyDirectiveFiltersInject& inject) {
  using Kind = directive::AgentProxyDirectiveFiltersInject::Kind;
  if (inject.kind != Kind::kHttp && inject.kind != Kind::kSnowflake) return nullptr;
  return std::get_if<types::AgentProxyDirectiveFiltersInjectHTTP>(&inject.record);
}

const types::AgentProxyDirectiveFiltersInjectHTTP* http_inject_filters(
    const directive::AgentProxyDirective& directive) {
  const auto& filters = directive.server_workload.filters;
  return filters ? http_inject_filters(filters->inject) : nullptr;
}

boost::asio::awaitable<std::optional<types::AgentProxyDirectiveFiltersInjectHTTP>>
CredentialInjection::resolve_http_filters(shared::BaseContext& context,
                                          std::optional<std::string_view> error_log_target,
                                          core::log::LineThrottle* throttle) const {
  if (!context.directive || !context.directive_request || !context.control_plane_client ||
      !context.directive->server_workload.filters) {
    co_return std::nullopt;
  }
  // An earlier filter of the request has gathered the assessments already, as a rule; so the
  // cache answers the resolution too, and no step below waits.
  const assessment::Assessments* assessments =
      context.assessments ? &*context.assessments : nullptr;
  if (assessments == nullptr) {
    assessments = co_await resolvers::request_assessments(context, *context.directive_request,
                                                          services_.gather_assessments);
  }
  resolvers::CredentialResolution resolution(
      context, *context.directive_request, *assessments, context.control_plane_client.get(), cache_,
      context.collected_http_data, context.directive->server_workload.filters->inject, services_);
  auto resolved = resolution.run();
  if (!resolved) resolved = co_await resolution.finish();
  if (!*resolved) {
    auto& message = resolved->error().message;
    if (error_log_target && throttle != nullptr) {
      KESTRO_ERROR_THROTTLED(*throttle, *error_log_target, "Resolve variables failed: {}", message);
    } else if (error_log_target) {
      KESTRO_ERROR(*error_log_target, "Resolve variables failed: {}", message);
    }
    context.set_error(std::move(message), directive::EventSeverity::kError);
    context.push_injection_result(shared::kInjectionFailed);
    co_return std::nullopt;
  }
  if (http_inject_filters(**resolved) == nullptr) co_return std::nullopt;
  co_return std::get<types::AgentProxyDirectiveFiltersInjectHTTP>(std::move((*resolved)->record));
}

void InjectionOutcome::record(shared::BaseContext& context) && {
  if (applied_any_) context.event_result = controlplane::EventResult::Modified;
  if (failure_) {
    context.set_error(std::move(*failure_), directive::EventSeverity::kError);
    context.push_injection_result(shared::kInjectionFailed);
  } else {
    context.push_injection_result(shared::kInjectionSucceeded);
  }
}

StepResult HeadersInjector::process(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "HeadersInjector filter start.");
  if (!message.request || !context.directive) return StepResult::Continue();
  const auto* filters = http_inject_filters(*context.directive);
  if (filters == nullptr || filters->header_filters.empty()) {
    KESTRO_DEBUG(kTarget, "No HTTP Headers injection in the directive.");
    return StepResult::Continue();
  }
  return StepResult::Wait(inject(context, message));
}

boost::asio::awaitable<void> HeadersInjector::inject(shared::BaseContext& context,
                                                     WorkloadMessage& message) {
  static core::log::LineThrottle resolve_failures;
  const auto resolved_filters =
      co_await injection_.resolve_http_filters(context, kTarget, &resolve_failures);
  if (!resolved_filters) co_return;

  auto& head = message.request->head;
  InjectionOutcome outcome;
  for (const auto& filter : resolved_filters->header_filters) {
    // The error texts name what was wrong, never the value.
    auto name = net::parse_header_name(filter.field_name);
    if (!name) {
      KESTRO_ERROR(kTarget, "Header injection error: {}", name.error().message());
      outcome.failed(name.error().message());
      continue;
    }
    if (filter.action == types::InjectAction::kDelete) {
      head.erase(*name);
      outcome.applied();
      continue;
    }
    if (auto value = net::check_header_value(filter.field_value); !value) {
      KESTRO_ERROR(kTarget, "Header injection error: {}", value.error().message());
      outcome.failed(value.error().message());
      continue;
    }
    // Replaces every value under the name, whatever case the client wrote it in.
    head.set(*name, filter.field_value);
    outcome.applied();
  }
  std::move(outcome).record(context);
  KESTRO_DEBUG(kTarget, "HeadersInjector filter end.");
}

}  // namespace kestro::proxy::protocols::http::filters
