#pragma once

// Builds the access event of the message the running chain handles and keeps it in the context
// for EventSender: the request event in the request chain, the response event in the response
// chain. An answer the engine produced itself in the request chain gets no request event; the
// response chain reports it.

#include <boost/asio/awaitable.hpp>

#include "kestro/core/result.hpp"
#include "kestro/proxy/filter_chain.hpp"
#include "kestro/proxy/protocols/http/http_headers/redaction.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"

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
// the records above give; what EventBuilder keeps for EventSender.
core::Result<controlplane::WrittenEvent> write_request_event(
    const shared::BaseContext& context, const shared::EventSources& sources = {});
core::Result<controlplane::WrittenEvent> write_response_event(
    const shared::BaseContext& context, const HttpResponse& response,
    const shared::EventSources& sources = {});

// The response's headers as one entry per value, names in lower case, grouped by name in the
// order of each name's first field; a value that is not visible ASCII becomes "invalid ASCII".
// Not yet redacted.
http_headers::HeaderList response_header_list(const HttpResponse& response);

// Holds no per-request state: one object serves both chains of every request
// (shared_instance()).
class EventBuilder final : public Filter {
 public:
  explicit EventBuilder(shared::EventSources sources = {}) : sources_(std::move(sources)) {}

  // The filter over the system clock and the CSPRNG.
  static EventBuilder& shared_instance();

  boost::asio::awaitable<void> process(shared::BaseContext& context,
                                       WorkloadMessage& message) override;

 private:
  shared::EventSources sources_;
};

}  // namespace kestro::proxy::protocols::http::filters
