#include "kestro/proxy/protocols/http/filters/events_builder.hpp"

#include <array>
#include <iterator>
#include <string>
#include <utility>

#include "kestro/proxy/protocols/http/http_headers/field_walk.hpp"
#include "kestro/proxy/protocols/shared/visible_ascii.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using Fields = beast_http::response_header<>::fields_type;

// The event with its "application" member, written as text: a tree of one-member objects per
// header would cost more than the rest of the event.
core::Result<controlplane::AccessEvent> with_application(
    core::Result<controlplane::AccessEvent> event, const controlplane::EventHttpFields& fields) {
  if (event) {
    event->extra_text.push_back(
        {std::string("application"), controlplane::event_http_application_text(fields)});
  }
  return event;
}

}  // namespace

shared::HeaderList response_header_list(const HttpResponse& response) {
  const Fields& fields = response.head;
  shared::HeaderList list;
  list.reserve(static_cast<std::size_t>(std::distance(fields.begin(), fields.end())));
  http_headers::for_each_field_grouped(fields, [&](std::string_view name, std::string_view value) {
    list.emplace_back(name,
                      shared::is_visible_ascii_text(value) ? std::string(value) : "invalid ASCII");
  });
  return list;
}

core::Result<controlplane::AccessEvent> build_request_event(const shared::BaseContext& context,
                                                            const shared::EventSources& sources) {
  controlplane::EventHttpFields fields;
  fields.label = shared::event_protocol_label(context);
  fields.headers = context.request_headers;
  fields.method = context.http_method;
  fields.version = context.http_version;
  fields.uri = context.request_uri.buffer();
  return with_application(
      shared::event_context_client_addr(context, context.request_timestamp,
                                        controlplane::EventDirection::Request,
                                        context.event_severity, {}, std::nullopt, sources),
      fields);
}

core::Result<controlplane::AccessEvent> build_response_event(const shared::BaseContext& context,
                                                             const HttpResponse& response,
                                                             const shared::EventSources& sources) {
  auto headers = response_header_list(response);
  for (auto& entry : headers) {
    entry = shared::redact_headers(std::move(entry), shared::kResponseRedactionList);
  }
  const std::string version = http_version_text(response.head.version());
  controlplane::EventHttpFields fields;
  fields.label = shared::event_protocol_label(context);
  fields.headers = headers;
  fields.response_code = response.head.result_int();
  fields.version = version;
  return with_application(shared::event_context_client_addr(
                              context, std::nullopt, controlplane::EventDirection::Response,
                              context.event_severity, {}, std::nullopt, sources),
                          fields);
}

namespace {

// The request event's parts, handed to `write`.
template <class Write>
auto with_request_parts(const shared::BaseContext& context, Write&& write) {
  shared::EventHttpMessage http;
  http.method = context.http_method;
  http.uri = std::string_view(context.request_uri.buffer());
  http.request_headers = context.request_headers;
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
  http.response_fields = &static_cast<const Fields&>(response.head);
  http.version = put_http_version_text(version_text, response.head.version());
  shared::EventWriter::Parts parts;
  parts.direction = controlplane::EventDirection::Response;
  parts.severity = context.event_severity;
  parts.http = &http;
  return write(parts);
}

}  // namespace

core::Result<controlplane::WrittenEvent> write_request_event(const shared::BaseContext& context,
                                                             const shared::EventSources& sources) {
  return with_request_parts(context, [&](const shared::EventWriter::Parts& parts) {
    return shared::EventWriter::write(context, parts, sources);
  });
}

core::Result<controlplane::WrittenEvent> write_response_event(const shared::BaseContext& context,
                                                              const HttpResponse& response,
                                                              const shared::EventSources& sources) {
  return with_response_parts(context, response, [&](const shared::EventWriter::Parts& parts) {
    return shared::EventWriter::write(context, parts, sources);
  });
}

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
