#pragma once

// The access events of HTTP messages: the request event and the response event, as records and
// written straight into the text a report carries (what EventSender queues).

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"
#include "kestro/proxy/protocols/shared/redaction.hpp"

namespace kestro::proxy::protocols::http::filters {

// The request event: time of receipt, method, version, URI without query and the redacted
// request headers that ContextSetter recorded.
core::Result<controlplane::AccessEvent> build_request_event(
    const shared::BaseContext& context, const shared::EventSources& sources = {});

// The response event, stamped now: status, version and the response headers with "set-cookie"
// values redacted.
core::Result<controlplane::AccessEvent> build_response_event(
    const shared::BaseContext& context, const HttpResponse& response,
    const shared::EventSources& sources = {});

// The same two events written straight into the text a report carries, with the same bytes as
// the records above give.
core::Result<controlplane::WrittenEvent> write_request_event(
    const shared::BaseContext& context, const shared::EventSources& sources = {});
core::Result<controlplane::WrittenEvent> write_response_event(
    const shared::BaseContext& context, const HttpResponse& response,
    const shared::EventSources& sources = {});
// The same two written at the end of a list of queued events; on failure the list is unchanged.
core::Result<void> write_request_event_to(controlplane::QueuedEvents& events,
                                          const shared::BaseContext& context,
                                          const shared::EventSources& sources);
core::Result<void> write_response_event_to(controlplane::QueuedEvents& events,
                                           const shared::BaseContext& context,
                                           const HttpResponse& response,
                                           const shared::EventSources& sources);

// The response's headers as one entry per value, names in lower case, grouped by name in the
// order of each name's first field; a value that is not visible ASCII becomes "invalid ASCII".
// Not yet redacted.
shared::HeaderList response_header_list(const HttpResponse& response);

}  // namespace kestro::proxy::protocols::http::filters
