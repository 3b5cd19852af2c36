#include "kestro/proxy/protocols/http/filters/error_builder_for_error_response.hpp"

#include "kestro/core/log.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::http::filters::error_builder_for_error_response";

}  // namespace

ErrorBuilderForErrorResponse& ErrorBuilderForErrorResponse::shared_instance() {
  static ErrorBuilderForErrorResponse instance;
  return instance;
}

StepResult ErrorBuilderForErrorResponse::process(shared::BaseContext& context,
                                                 WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "ErrorBuilderForErrorResponse filter start.");
  if (!message.response) return StepResult::Continue();
  const unsigned status = message.response->head.result_int();
  if (status >= 400 && status <= 599) context.event_severity = directive::EventSeverity::kError;
  KESTRO_DEBUG(kTarget, "ErrorBuilderForErrorResponse filter end.");
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
