#pragma once

// Test oracles for the engine's access events: the request and response events of an HTTP
// exchange built as records over event_context_client_addr, by a path of their own, so that
// what the event writer writes can be checked against event_json_text of the record; and the
// text EventSender writes for one event, on its own.

#include <iterator>
#include <string>
#include <utility>

#include "kestro/controlplane/events.hpp"
#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/filters/events_builder.hpp"
#include "kestro/proxy/protocols/http/http_headers/field_walk.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"
#include "kestro/proxy/protocols/shared/redaction.hpp"
#include "kestro/proxy/protocols/shared/visible_ascii.hpp"
#include "kestro/testing/proxy/protocols/http/version_text.hpp"
#include "kestro/testing/proxy/protocols/shared/event_record.hpp"
#include "kestro/testing/proxy/protocols/shared/redacted_headers.hpp"

namespace kestro::proxy::protocols::http::filters::testing {

namespace event_records_detail {

// The record with its "application" member, as text.
inline core::Result<controlplane::AccessEvent> with_application(
    core::Result<controlplane::AccessEvent> event, const controlplane::EventHttpFields& fields) {
  if (event) {
    event->extra_text.push_back(
        {std::string("application"), controlplane::event_http_application_text(fields)});
  }
  return event;
}

}  // namespace event_records_detail

// The response's headers as one entry per value, names in lower case, grouped by name in the
// order of each name's first field; a value that is not visible ASCII becomes "invalid ASCII".
// Not yet redacted.
inline shared::HeaderList response_header_list(const HttpResponse& response) {
  const MessageHead& head = response.head;
  shared::HeaderList list;
  list.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
  head.for_each_grouped([&](std::string_view name, std::string_view value) {
    list.emplace_back(name,
                      shared::is_visible_ascii_text(value) ? std::string(value) : "invalid ASCII");
  });
  return list;
}

// The request event: time of receipt, method, version, URI without query and the redacted
// request headers that ContextSetter recorded.
inline core::Result<controlplane::AccessEvent> build_request_event(
    const shared::BaseContext& context, const shared::EventSources& sources = {}) {
  controlplane::EventHttpFields fields;
  fields.label = shared::event_protocol_label(context);
  const shared::HeaderList headers = context.request_headers.list();
  fields.headers = headers;
  fields.method = context.http_method;
  fields.version = context.http_version;
  fields.uri = context.request_uri.buffer();
  return event_records_detail::with_application(
      shared::event_context_client_addr(context, context.request_timestamp,
                                        controlplane::EventDirection::Request,
                                        context.event_severity, {}, std::nullopt, sources),
      fields);
}

// The response event, stamped now: status, version and the response headers with "set-cookie"
// values redacted.
inline core::Result<controlplane::AccessEvent> build_response_event(
    const shared::BaseContext& context, const HttpResponse& response,
    const shared::EventSources& sources = {}) {
  auto headers = response_header_list(response);
  for (auto& entry : headers) {
    entry = shared::redact_headers(std::move(entry), shared::kResponseRedactionList);
  }
  const std::string version = testing_support::http_version_text(response.head.version());
  controlplane::EventHttpFields fields;
  fields.label = shared::event_protocol_label(context);
  fields.headers = headers;
  fields.response_code = response.head.result_int();
  fields.version = version;
  return event_records_detail::with_application(
      shared::event_context_client_addr(context, std::nullopt,
                                        controlplane::EventDirection::Response,
                                        context.event_severity, {}, std::nullopt, sources),
      fields);
}

// The text EventSender writes for the request event (or, given a response, the response event),
// written into a list of its own.
inline core::Result<std::string> written_request_event(const shared::BaseContext& context,
                                                       const shared::EventSources& sources = {}) {
  controlplane::QueuedEvents events;
  if (auto written = write_request_event_to(events, context, sources); !written) {
    return core::unexpected(std::move(written).error());
  }
  return std::string(events[0].text());
}
inline core::Result<std::string> written_response_event(const shared::BaseContext& context,
                                                        const HttpResponse& response,
                                                        const shared::EventSources& sources = {}) {
  controlplane::QueuedEvents events;
  if (auto written = write_response_event_to(events, context, response, sources); !written) {
    return core::unexpected(std::move(written).error());
  }
  return std::string(events[0].text());
}

}  // namespace kestro::proxy::protocols::http::filters::testing
