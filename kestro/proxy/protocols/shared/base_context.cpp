#include "kestro/proxy/protocols/shared/base_context.hpp"

#include "kestro/proxy/protocols/shared/visible_ascii.hpp"

namespace kestro::proxy::protocols::shared {

bool RecordedHeaders::is_reported(std::string_view value) { return is_visible_ascii_text(value); }

bool RecordedHeaders::same_lower_name(std::string_view name, std::string_view lower_name) {
  if (name.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower_name[i]) {
      return false;
    }
  }
  return true;
}

std::optional<std::string_view> RecordedHeaders::first(std::string_view lower_name) const {
  if (head_ != nullptr) return ops_->first(head_, lower_name);
  for (const auto& [name, value] : own_) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::size_t RecordedHeaders::text_size() const {
  if (head_ != nullptr) return ops_->text_size(head_);
  std::size_t size = 0;
  for (const auto& [name, value] : own_) size += name.size() + value.size() + 8;
  return size;
}

HeaderList RecordedHeaders::list() const {
  if (head_ == nullptr) return own_;
  HeaderList list;
  for_each([&](std::string_view name, std::string_view value) { list.emplace_back(name, value); });
  return list;
}

bool RecordedHeaders::empty() const {
  if (head_ == nullptr) return own_.empty();
  bool any = false;
  for_each([&](std::string_view, std::string_view) { any = true; });
  return !any;
}

std::size_t RecordedHeaders::size() const {
  if (head_ == nullptr) return own_.size();
  std::size_t count = 0;
  for_each([&](std::string_view, std::string_view) { ++count; });
  return count;
}

void RecordedHeaders::push_back(HeaderEntry entry) {
  if (head_ != nullptr) {
    own_ = list();
    head_ = nullptr;
  }
  own_.push_back(std::move(entry));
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

// Every field, in declaration order: a field added to the context needs its line here.
void BaseContext::reset_for_next_request() {
  directive.reset();
  connection_id.clear();
  server_workload_host.reset();
  directive_request.reset();
  control_plane_client.reset();
  client_socket_addr.reset();
  server_workload_addr.reset();
  proxy_port = 0;
  connection_timeout = ConnectionTimeout{};
  application_protocol.reset();
  credential_injection_results.clear();
  reset_message_state();
  http_version.clear();
  http_method.clear();
  request_headers.clear();
  request_timestamp.clear();
  tunnel_port.reset();
  // "/", written into the buffer it has.
  request_uri.assign(std::nullopt);
  target.clear();
  collected_http_data.reset();
  assessments.reset();
  directive_key = nullptr;
  client_watch = nullptr;
  response_produced = false;
  explicit_steering_counted = false;
  destination_lookup_time.reset();
  steering_mode = SteeringMode::Explicit;
  event_ready_texts = nullptr;
}

}  // namespace kestro::proxy::protocols::shared
