#pragma once

// The access events of HTTP messages: the request event and the response event, written straight
// into the text a report carries (what EventSender queues).

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"
#include "kestro/proxy/protocols/shared/redaction.hpp"

namespace kestro::proxy::protocols::http::filters {

// The request event (time of receipt, method, version, URI without query and the redacted
// request headers that ContextSetter recorded) and the response event, stamped now (status,
// version and the response headers, one entry per value with "set-cookie" values redacted),
// written straight into the text a report carries at the end of a list of queued events; on
// failure the list is unchanged.
core::Result<void> write_request_event_to(controlplane::QueuedEvents& events,
                                          const shared::BaseContext& context,
                                          const shared::EventSources& sources);
core::Result<void> write_response_event_to(controlplane::QueuedEvents& events,
                                           const shared::BaseContext& context,
                                           const HttpResponse& response,
                                           const shared::EventSources& sources);

}  // namespace kestro::proxy::protocols::http::filters
