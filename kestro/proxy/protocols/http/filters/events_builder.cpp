#include "kestro/proxy/protocols/http/filters/events_builder.hpp"

#include <array>
#include <string>
#include <utility>

namespace kestro::proxy::protocols::http::filters {
namespace {

// The request event's parts, handed to `write`.
template <class Write>
auto with_request_parts(const shared::BaseContext& context, Write&& write) {
  shared::EventHttpMessage http;
  http.method = context.http_method;
  http.uri = std::string_view(context.request_uri.buffer());
  http.request_headers = &context.request_headers;
  http.version = context.http_version;
  shared::EventWriter::Parts parts;
  parts.timestamp = context.request_timestamp;
  parts.direction = controlplane::EventDirection::Request;
  parts.severity = context.event_severity;
  parts.http = &http;
  return write(parts);
}

// The response event's parts, handed to `write`.
template <class Write>
auto with_response_parts(const shared::BaseContext& context, const HttpResponse& response,
                         Write&& write) {
  std::array<char, 16> version_text{};
  shared::EventHttpMessage http;
  http.response_code = response.head.result_int();
  http.response_fields = &response.head;
  http.version = put_http_version_text(version_text, response.head.version());
  shared::EventWriter::Parts parts;
  parts.direction = controlplane::EventDirection::Response;
  parts.severity = context.event_severity;
  parts.http = &http;
  return write(parts);
}

}  // namespace

core::Result<void> write_request_event_to(controlplane::QueuedEvents& events,
                                          const shared::BaseContext& context,
                                          const shared::EventSources& sources) {
  return with_request_parts(context, [&](const shared::EventWriter::Parts& parts) {
    return shared::EventWriter::write_to(events, context, parts, sources);
  });
}

core::Result<void> write_response_event_to(controlplane::QueuedEvents& events,
                                           const shared::BaseContext& context,
                                           const HttpResponse& response,
                                           const shared::EventSources& sources) {
  return with_response_parts(context, response, [&](const shared::EventWriter::Parts& parts) {
    return shared::EventWriter::write_to(events, context, parts, sources);
  });
}

}  // namespace kestro::proxy::protocols::http::filters
