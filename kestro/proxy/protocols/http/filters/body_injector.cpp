#include "kestro/proxy/protocols/http/filters/body_injector.hpp"

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/http_body.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = BodyInjector::kLogTarget;

// The path of the request's target as written, without its query; empty when the target is no
// URI.
std::string request_path(shared::BaseContext& context, const HttpRequest& request) {
  const auto& target = context.target.of(request.head.target());
  if (!target) return {};
  return shared::uri_path(*target);
}

}  // namespace

bool body_filter_changes(const types::BodyFilter& filter, const nlohmann::json& body) {
  const auto dot = filter.path.rfind('.');
  const std::string_view parent_path =
      dot == std::string::npos ? std::string_view() : std::string_view(filter.path).substr(0, dot);
  const std::string member = dot == std::string::npos ? filter.path : filter.path.substr(dot + 1);
  try {
    const nlohmann::json::json_pointer pointer(types::json_pointer_from_path(parent_path));
    if (!body.contains(pointer)) return false;
    const auto& parent = body.at(pointer);
    if (!parent.is_object()) return false;
    const auto it = parent.find(member);
    if (filter.action == types::InjectAction::kDelete) return it != parent.end();
    // A number held as its text is no string, whatever its text.
    return !filter.value || it == parent.end() || !it->is_string() || json_number_text(*it) ||
           it->get_ref<const std::string&>() != *filter.value;
  } catch (const nlohmann::json::exception&) {
    return true;
  }
}

StepResult BodyInjector::process(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "BodyInjector filter start.");
  if (!message.request || !context.directive) return StepResult::Continue();
  const auto* filters = http_inject_filters(*context.directive);
  if (filters == nullptr || filters->body_filters.empty()) {
    KESTRO_DEBUG(kTarget, "No HTTP body injection in the directive.");
    return StepResult::Continue();
  }
  // No credentials are fetched for a request that the filters do not apply to.
  std::string path = request_path(context, *message.request);
  if (!types::body_filters_for_path(*filters, path)) return StepResult::Continue();
  return StepResult::Wait(inject(context, message, std::move(path)));
}

boost::asio::awaitable<void> BodyInjector::inject(shared::BaseContext& context,
                                                  WorkloadMessage& message, std::string path) {
  static core::log::LineThrottle resolve_failures;
  const auto resolved_filters =
      co_await injection_.resolve_http_filters(context, kTarget, &resolve_failures);
  if (!resolved_filters) co_return;
  const auto body_filters = types::body_filters_for_path(*resolved_filters, path);
  if (!body_filters) co_return;

  auto& request = *message.request;
  // Writing the body back changes the request's own headers; the helpers read these instead.
  const MessageHead headers(request.head);
  auto value = co_await read_json_body(request, headers, context);
  if (!value) {
    // The helper has recorded why the body could not be used; it goes on as it arrived.
    context.push_injection_result(shared::kInjectionFailed);
    co_return;
  }

  InjectionOutcome outcome;
  bool changed = false;
  for (const auto& filter : *body_filters) {
    const bool changes = body_filter_changes(filter, *value);
    if (auto applied = types::apply_body_filter(filter, *value); !applied) {
      KESTRO_ERROR(kTarget, "Error modifying body: {}", applied.error().message());
      outcome.failed(applied.error().message());
      continue;
    }
    changed |= changes;
    outcome.applied();
  }
  if (changed) {
    if (auto written = set_json_body(request, headers, *value); !written) {
      // A write that failed makes the whole attempt a failure.
      KESTRO_ERROR(kTarget, "Error modifying body: {}", written.error());
      outcome = InjectionOutcome();
      outcome.failed(std::move(written.error()));
    }
  }
  std::move(outcome).record(context);
  KESTRO_DEBUG(kTarget, "BodyInjector filter end.");
}

}  // namespace kestro::proxy::protocols::http::filters
