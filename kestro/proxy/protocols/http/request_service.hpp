#pragma once
// The request service: every request of a served connection runs through the connection's step
// chain, made at its first request, and what the chain leaves in the message goes back to the
// client workload.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/clock.hpp"
#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/protocols/http/connection_values.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"

namespace kestro::proxy::protocols::http {

// The start of a connection's last request, which the idle watcher measures from. The request
// service and the watcher run in the connection's one task, one at a time, so no lock guards it.
struct LastActivity {
  std::chrono::steady_clock::time_point at;
};

// The host that the request asks for: a tunnel's requested host, else the host of the target's
// authority (CONNECT's, or an absolute-form target's, as parse_request_target reads it; a name
// in lower case with its escapes as written, an IPv6 address in its standard text form without
// brackets), else none.
std::optional<std::string> requested_host(const HttpRequest& request,
                                          const ConnectionValues& values);
// The same, reading the target through `target`, which the request's filters then share.
std::optional<std::string> requested_host(const HttpRequest& request,
                                          const ConnectionValues& values,
                                          shared::ParsedTarget& target);

// What the request service keeps from one request of a connection to the next. It belongs to
// the connection's one task, so no lock guards it.
struct ConnectionRequestState {
  // The directive key that the current request may reuse and keeps for the next, lent by the
  // serving for the request; none: each request makes its own.
  cache::ConnectionDirectiveKey* directive_key = nullptr;
  // The connection's watch on its client, handed to each request's context.
  shared::ClientWatch* client_watch = nullptr;
  // Chosen at the connection's first request: a chain every connection of its shape shares, or
  // `own_chain` for a connection with services of its own (a cache, a queue).
  const FilterChain* chain = nullptr;
  std::unique_ptr<FilterChain> own_chain;
  // The reading of the current request's target that its head's reader made, if any: the
  // request's steps read the target once, and the reading's storage goes back for the next head.
  shared::ParsedTarget* target_reading = nullptr;
  // Set by a request that the engine refuses with the end of its connection: why, for the
  // refusal's log line. The serving answers 400 in place of the request's response and closes.
  std::string_view refusal;
};

namespace detail {
// Gives a request's context back to its thread's spares.
struct RequestContextReturn {
  void operator()(shared::BaseContext* context) const noexcept;
};
}  // namespace detail

// A request's context, taken from its thread's spares and given back to the spares of the thread
// that drops it (see detail::take_request_context).
using RequestContext = std::unique_ptr<shared::BaseContext, detail::RequestContextReturn>;

// One request in the request service, driven from the caller's coroutine so that serving it
// takes no frame of its own: next() does everything that does not wait at once and hands back the
// first work that waits; the caller awaits it and calls next() again, until next() hands back no
// work (an invalid awaitable). Then take_response() gives the response for the client workload.
// It has no failure of its own: every path ends in a response. Everything it is given must
// outlive it.
class ServedRequest {
 public:
  ServedRequest(HttpRequest request, const ConnectionValues& values, LastActivity& last_activity,
                core::Clock& clock, ConnectionRequestState& state);
  ServedRequest(const ServedRequest&) = delete;
  ServedRequest& operator=(const ServedRequest&) = delete;

  boost::asio::awaitable<void> next();
  HttpResponse take_response();

 private:
  enum class Stage : std::uint8_t { kStart, kPaused, kChain, kDone };

  // After a pause, if any: the engine's own answers, else the start of the chain.
  boost::asio::awaitable<void> begin();
  // A CONNECT read from a decrypted tunnel: refused before the chain, with its access event; the
  // work that queues the event when the connection's queue wants it awaited.
  boost::asio::awaitable<void> refuse_tunnelled_connect();

  const ConnectionValues& values_;
  core::Clock& clock_;
  ConnectionRequestState& state_;
  Stage stage_ = Stage::kStart;
  // Before chain_run_, which reads it until it ends.
  RequestContext context_;
  WorkloadMessage message_;
  std::optional<ChainRun> chain_run_;
  // The answer that the chain does not give: the engine's own, or a CONNECT's.
  std::optional<HttpResponse> response_;
};

}  // namespace kestro::proxy::protocols::http
