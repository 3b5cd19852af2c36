#include "kestro/proxy/protocols/shared/base_context.hpp"

#include <fmt/format.h>

namespace kestro::proxy::protocols::shared {

std::string_view steering_mode_text(SteeringMode mode) {
  switch (mode) {
    case SteeringMode::Explicit:
      return "Explicit";
    case SteeringMode::Transparent:
      return "Transparent";
  }
  return "Explicit";
}

std::string debug_string(const ConnectionTimeout& timeout) {
  return fmt::format("ConnectionTimeout {{ secs: {} }}", timeout.secs);
}

void BaseContext::set_directive_if_present(std::optional<directive::AgentProxyDirective> value) {
  if (value) directive = std::move(*value);
}

void BaseContext::apply_directive(directive::AgentProxyDirective value) {
  if (value.error) event_severity = value.error->severity;
  directive = std::move(value);
}

void BaseContext::set_error(std::string message, directive::EventSeverity severity) {
  error_message = std::move(message);
  event_severity = severity;
}

void BaseContext::set_response_error(std::string message, directive::EventSeverity severity) {
  response_error_message = std::move(message);
  event_severity = severity;
}

std::optional<std::string> BaseContext::resource_set_id() const {
  if (!directive) return std::nullopt;
  return directive->resource_set_id;
}

void BaseContext::reset_message_state() {
  error_message.reset();
  response_error_message.reset();
  event_result = controlplane::EventResult::Passthrough;
  event_severity = directive::EventSeverity::kInfo;
  event.reset();
}

}  // namespace kestro::proxy::protocols::shared
