#pragma once

// The TCP connect to a server workload: a literal socket address connected to directly, a host
// name resolved and its addresses tried in order, all within one connect time-out.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/shared/connection_deadline.hpp"
#include "kestro/proxy/protocols/shared/worker_executor.hpp"

namespace kestro::proxy::protocols::shared {

// Connects `socket` to the first of `endpoints` that accepts, trying them in order, before
// `deadline`'s limit (which the caller sets; none: no limit), and sets `connected_to` to the
// address that accepted. The socket is the bare transport, made on `socket`'s executor, and left
// in `socket`: the caller layers the record's stream over it (TLS). The deadline watches each
// attempt's socket and ends it by closing it; it watches nothing once this completes. Fails with
// boost::beast::error::timeout when the limit is reached first, with asio's not_found when there
// is no address, and else with the last address's error. Each socket is created non-blocking and
// a connect in progress is waited on for writability and then settled with SO_ERROR: no system
// call beyond those. An operation of its own (no coroutine frame when awaited); `endpoints`,
// `deadline`, `socket` and `connected_to` must stay valid until it completes. Its first error is
// set only when its caller was cancelled between two addresses, so that the caller's await throws
// as one of its own would have.
using ConnectFirstOfHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, boost::system::error_code)>;
namespace detail {
// `executor` is the caller's, where its handler runs (none: the socket's, see caller_executor).
void start_connect_first_of(std::span<const boost::asio::ip::tcp::endpoint> endpoints,
                            ConnectionDeadline& deadline, WorkerSocket& socket,
                            boost::asio::ip::tcp::endpoint& connected_to, CallerExecutor executor,
                            ConnectFirstOfHandler handler);
}  // namespace detail

template <class Token = boost::asio::deferred_t>
auto connect_first_of(std::span<const boost::asio::ip::tcp::endpoint> endpoints,
                      ConnectionDeadline& deadline, WorkerSocket& socket,
                      boost::asio::ip::tcp::endpoint& connected_to, Token&& token = {}) {
  return boost::asio::async_initiate<Token,
                                     void(boost::system::error_code, boost::system::error_code)>(
      [](auto handler, std::span<const boost::asio::ip::tcp::endpoint> endpoints,
         ConnectionDeadline* deadline, WorkerSocket* socket,
         boost::asio::ip::tcp::endpoint* connected_to) {
        auto executor = caller_executor(handler, socket->get_executor());
        detail::start_connect_first_of(endpoints, *deadline, *socket, *connected_to,
                                       std::move(executor),
                                       ConnectFirstOfHandler(std::move(handler)));
      },
      token, endpoints, &deadline, &socket, &connected_to);
}

// The connect step: a literal socket address is connected to directly; a host name is resolved
// and each of its addresses tried in order until one connects. Resolving and connecting together
// end within `secs` seconds, or with "connection timeout". A time-out too large for the steady
// clock means no time-out.
boost::asio::awaitable<core::Result<WorkerSocket>> connect_with_timeout(std::string address,
                                                                        std::uint64_t secs);

}  // namespace kestro::proxy::protocols::shared
