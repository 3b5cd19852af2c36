#include "kestro/proxy/protocols/http/filters/headers_injector.hpp"

#include <openssl/crypto.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestro/core/log.hpp"
#include "kestro/net/headers.hpp"
#include "kestro/proxy/protocols/http/http_headers/http_headers.hpp"
#include "kestro/proxy/resolvers/credential_substitution.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = HeadersInjector::kLogTarget;

// Shared by the injections that resolve at once and those that wait.
core::log::LineThrottle& resolve_failures() {
  static core::log::LineThrottle throttle;
  return throttle;
}

// Sets or removes the request's headers as the header filters say, their references resolved
// with `credentials` (every one of them resolves: the filters were checked with them). Each value
// is written into the thread's one buffer and from there into the head, so a warm request's
// values take no allocation of their own.
void apply(const std::vector<types::HeaderFilter>& filters,
           const std::vector<resolvers::Credential>* credentials, shared::BaseContext& context,
           WorkloadMessage& message) {
  auto& head = message.request->head;
  InjectionOutcome outcome;
  thread_local std::string resolved;
  // The filters are the context's directive's own: their field names as its plan read them.
  const cache::DirectivePlan* plan = context.directive.plan();
  if (plan != nullptr && plan->header_field_names.size() != filters.size()) plan = nullptr;
  std::size_t index = 0;
  for (const auto& filter : filters) {
    std::optional<core::Result<std::string>> parsed;
    const core::Result<std::string>& name =
        plan != nullptr ? plan->header_field_names[index++]
                        : parsed.emplace(net::parse_header_name(filter.field_name));
    // The error texts name what was wrong, never the value.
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
    // Without credentials the filters hold no reference.
    std::string_view value = filter.field_value;
    if (credentials != nullptr) {
      if (auto written = resolvers::write_resolved_header_value(value, *credentials, resolved);
          !written) {
        outcome.failed(std::move(written).error());
        continue;
      }
      value = resolved;
    }
    if (auto checked = net::check_header_value(value); !checked) {
      KESTRO_ERROR(kTarget, "Header injection error: {}", checked.error().message());
      outcome.failed(checked.error().message());
      continue;
    }
    // A credential longer than a field can hold fails like any other value the head cannot take.
    if (value.size() > http_headers::kFieldValueLimit) {
      KESTRO_ERROR(kTarget, "Header injection error: {}", http_headers::kFieldValueTooLong);
      outcome.failed(std::string(http_headers::kFieldValueTooLong));
      continue;
    }
    // Replaces every value under the name, whatever case the client wrote it in.
    head.set(*name, value);
    outcome.applied();
  }
  // The buffer outlives the request: no credential stays in it, nor in the room beyond a shorter
  // value that followed a longer one.
  resolved.resize(resolved.capacity());
  OPENSSL_cleanse(resolved.data(), resolved.size());
  resolved.clear();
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

bool CredentialInjection::resolvable(const shared::BaseContext& context) {
  return context.directive && context.directive_request && context.control_plane_client &&
         context.directive->server_workload.filters;
}

resolvers::CredentialResolution CredentialInjection::begin(
    shared::BaseContext& context, const assessment::Assessments& assessments,
    Outcome outcome) const {
  return resolvers::CredentialResolution(
      context, *context.directive_request, assessments, context.control_plane_client.get(), cache_,
      context.collected_http_data, context.directive->server_workload.filters->inject, services_,
      outcome);
}

void CredentialInjection::record_failure(shared::BaseContext& context,
                                         resolvers::CredentialError error,
                                         std::optional<std::string_view> error_log_target,
                                         core::log::LineThrottle* throttle) {
  auto& message = error.message;
  if (error_log_target && throttle != nullptr) {
    KESTRO_ERROR_THROTTLED(*throttle, *error_log_target, "Resolve variables failed: {}", message);
  } else if (error_log_target) {
    KESTRO_ERROR(*error_log_target, "Resolve variables failed: {}", message);
  }
  context.set_error(std::move(message), directive::EventSeverity::kError);
  context.push_injection_result(shared::kInjectionFailed);
}

boost::asio::awaitable<CredentialInjection::ResolvedFilters>
CredentialInjection::resolve_http_filters(shared::BaseContext& context,
                                          std::optional<std::string_view> error_log_target,
                                          core::log::LineThrottle* throttle) const {
  if (!resolvable(context)) co_return ResolvedFilters();
  // An earlier filter of the request has gathered the assessments already, as a rule.
  const auto* assessments = co_await resolvers::request_assessments(
      context, *context.directive_request, services_.gather_assessments);
  auto resolution = begin(context, *assessments, Outcome::kResolvedSection);
  auto resolved = resolution.run();
  if (!resolved) {
    auto finished = co_await resolution.finish();
    resolved.emplace(std::move(finished));
  }
  if (!*resolved) {
    record_failure(context, std::move(*resolved).error(), error_log_target, throttle);
    co_return std::nullopt;
  }
  if (http_inject_filters(**resolved) == nullptr) co_return std::nullopt;
  co_return std::get<types::AgentProxyDirectiveFiltersInjectHTTP>(std::move((*resolved)->record));
}

std::optional<bool> CredentialInjection::try_check_http_filters(
    shared::BaseContext& context, std::string_view error_log_target,
    core::log::LineThrottle* throttle,
    std::optional<resolvers::CredentialResolution>& pending) const {
  if (!resolvable(context)) return false;
  // An earlier filter of the request has gathered the assessments already, as a rule; so the
  // cache answers the resolution too, and nothing here waits.
  if (!context.assessments) return std::nullopt;
  pending.emplace(begin(context, *context.assessments, Outcome::kChecked));
  auto checked = pending->run_check();
  if (!checked) return std::nullopt;
  if (!*checked) {
    record_failure(context, std::move(*checked).error(), error_log_target, throttle);
    return false;
  }
  return true;
}

boost::asio::awaitable<bool> CredentialInjection::finish_check_http_filters(
    shared::BaseContext& context, std::optional<resolvers::CredentialResolution>& pending,
    std::string_view error_log_target, core::log::LineThrottle* throttle) const {
  if (!pending) {
    const auto* assessments = co_await resolvers::request_assessments(
        context, *context.directive_request, services_.gather_assessments);
    pending.emplace(begin(context, *assessments, Outcome::kChecked));
  }
  auto checked = co_await pending->finish_check();
  if (!checked) {
    record_failure(context, std::move(checked).error(), error_log_target, throttle);
    co_return false;
  }
  co_return true;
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
  const auto checked =
      injection_.try_check_http_filters(context, kTarget, &resolve_failures(), pending);
  if (!checked) return StepResult::Wait(inject(context, message, std::move(pending)));
  if (*checked) apply(filters->header_filters, pending->header_credentials(), context, message);
  return StepResult::Continue();
}

boost::asio::awaitable<void> HeadersInjector::inject(
    shared::BaseContext& context, WorkloadMessage& message,
    std::optional<resolvers::CredentialResolution> pending) {
  const bool checked =
      co_await injection_.finish_check_http_filters(context, pending, kTarget, &resolve_failures());
  if (checked) {
    apply(http_inject_filters(*context.directive)->header_filters, pending->header_credentials(),
          context, message);
  }
}

}  // namespace kestro::proxy::protocols::http::filters
