#include "kestro/proxy/protocols/http/filters/headers_injector.hpp"

#include <string>
#include <string_view>
#include <variant>

#include "kestro/core/log.hpp"
#include "kestro/net/headers.hpp"
#include "kestro/proxy/protocols/http/http_headers/http_headers.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::headers_injector";

// Shared by the injections that resolve at once and those that wait.
core::log::LineThrottle& resolve_failures() {
  static core::log::LineThrottle throttle;
  return throttle;
}

// Sets or removes the request's headers as the resolved filters say; nothing without filters
// (resolution failed, and said so in the context).
void apply(const std::optional<types::AgentProxyDirectiveFiltersInjectHTTP>& resolved_filters,
           shared::BaseContext& context, WorkloadMessage& message) {
  if (!resolved_filters) return;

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
    // A credential longer than a field can hold fails like any other value the head cannot take.
    if (filter.field_value.size() > http_headers::kFieldValueLimit) {
      KESTRO_ERROR(kTarget, "Header injection error: {}", http_headers::kFieldValueTooLong);
      outcome.failed(std::string(http_headers::kFieldValueTooLong));
      continue;
    }
    // Replaces every value under the name, whatever case the client wrote it in.
    head.set(*name, filter.field_value);
    outcome.applied();
  }
  std::move(outcome).record(context);
  KESTRO_DEBUG(kTarget, "HeadersInjector filter end.");
}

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

boost::asio::awaitable<CredentialInjection::ResolvedFilters>
CredentialInjection::resolve_http_filters(shared::BaseContext& context,
                                          std::optional<std::string_view> error_log_target,
                                          core::log::LineThrottle* throttle) const {
  std::optional<resolvers::CredentialResolution> pending;
  if (auto done = try_resolve_http_filters(context, error_log_target, throttle, pending)) {
    co_return std::move(*done);
  }
  co_return co_await finish_http_filters(context, std::move(pending), error_log_target, throttle);
}

std::optional<CredentialInjection::ResolvedFilters> CredentialInjection::try_resolve_http_filters(
    shared::BaseContext& context, std::optional<std::string_view> error_log_target,
    core::log::LineThrottle* throttle,
    std::optional<resolvers::CredentialResolution>& pending) const {
  if (!context.directive || !context.directive_request || !context.control_plane_client ||
      !context.directive->server_workload.filters) {
    return ResolvedFilters();
  }
  // An earlier filter of the request has gathered the assessments already, as a rule; so the
  // cache answers the resolution too, and nothing here waits.
  if (!context.assessments) return std::nullopt;
  pending.emplace(begin(context, *context.assessments));
  auto resolved = pending->run();
  if (!resolved) return std::nullopt;
  return conclude(context, std::move(*resolved), error_log_target, throttle);
}

boost::asio::awaitable<CredentialInjection::ResolvedFilters>
CredentialInjection::finish_http_filters(shared::BaseContext& context,
                                         std::optional<resolvers::CredentialResolution> pending,
                                         std::optional<std::string_view> error_log_target,
                                         core::log::LineThrottle* throttle) const {
  if (!pending) {
    const auto* assessments = co_await resolvers::request_assessments(
        context, *context.directive_request, services_.gather_assessments);
    pending.emplace(begin(context, *assessments));
  }
  co_return conclude(context, co_await pending->finish(), error_log_target, throttle);
}

resolvers::CredentialResolution CredentialInjection::begin(
    shared::BaseContext& context, const assessment::Assessments& assessments) const {
  return resolvers::CredentialResolution(
      context, *context.directive_request, assessments, context.control_plane_client.get(), cache_,
      context.collected_http_data, context.directive->server_workload.filters->inject, services_);
}

CredentialInjection::ResolvedFilters CredentialInjection::conclude(
    shared::BaseContext& context, resolvers::InjectResult resolved,
    std::optional<std::string_view> error_log_target, core::log::LineThrottle* throttle) const {
  if (!resolved) {
    auto& message = resolved.error().message;
    if (error_log_target && throttle != nullptr) {
      KESTRO_ERROR_THROTTLED(*throttle, *error_log_target, "Resolve variables failed: {}", message);
    } else if (error_log_target) {
      KESTRO_ERROR(*error_log_target, "Resolve variables failed: {}", message);
    }
    context.set_error(std::move(message), directive::EventSeverity::kError);
    context.push_injection_result(shared::kInjectionFailed);
    return std::nullopt;
  }
  if (http_inject_filters(*resolved) == nullptr) return std::nullopt;
  return std::get<types::AgentProxyDirectiveFiltersInjectHTTP>(std::move(resolved->record));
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
  std::optional<resolvers::CredentialResolution> pending;
  auto resolved =
      injection_.try_resolve_http_filters(context, kTarget, &resolve_failures(), pending);
  if (!resolved) return StepResult::Wait(inject(context, message, std::move(pending)));
  apply(*resolved, context, message);
  return StepResult::Continue();
}

boost::asio::awaitable<void> HeadersInjector::inject(
    shared::BaseContext& context, WorkloadMessage& message,
    std::optional<resolvers::CredentialResolution> pending) {
  apply(co_await injection_.finish_http_filters(context, std::move(pending), kTarget,
                                                &resolve_failures()),
        context, message);
}

}  // namespace kestro::proxy::protocols::http::filters
