#pragma once
// The request service: every request of a served connection runs through a new filter chain,
// and what the chains leave in the message goes back to the client workload.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "kestro/core/clock.hpp"
#include "kestro/proxy/filter_chain.hpp"
#include "kestro/proxy/protocols/http/serving.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"

namespace kestro::proxy::protocols::http {

// The start of a connection's last request, which the idle watcher measures from. The request
// service and the watcher run in the connection's one task, one at a time, so no lock guards it.
struct LastActivity {
  std::chrono::steady_clock::time_point at;
};

// The host that the request asks for: a tunnel's requested host, else the host of the target's
// authority (as written: an IPv6 address keeps its brackets), else none.
std::optional<std::string> requested_host(const HttpRequest& request,
                                          const ConnectionValues& values);

// A fresh chain for one request, with the context's start values taken from the connection.
FilterChain build_filter_chain(const ConnectionValues& values,
                               std::optional<std::string> server_workload_host);

// Serves one request and returns the response for the client workload. It has no failure of its
// own: every path ends in a response.
boost::asio::awaitable<HttpResponse> serve_request(HttpRequest request,
                                                   const ConnectionValues& values,
                                                   LastActivity& last_activity, core::Clock& clock);

}  // namespace kestro::proxy::protocols::http
