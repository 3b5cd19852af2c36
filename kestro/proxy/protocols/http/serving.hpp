#pragma once
// Serving one accepted client-workload connection as HTTP/1.1: requests one after the other on a
// persistent connection, each through the request service, with an idle watcher that closes a
// connection whose last request started longer ago than the configured idle time-out.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "kestro/core/clock.hpp"
#include "kestro/proxy/protocols/http/connection_values.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"

namespace kestro::proxy::protocols::http {

// The connections that start_http_connection serves on one executor (a worker's thread, or a
// strand), kept by their owner to end them together, with the tunnels they became until those
// end too. Their idle time-outs are watched together
// too: one queue per time-out, in the order of their last requests' starts, and one alarm for its
// oldest, instead of a timer per connection. Everything but the constructor and the destructor is
// called on the executor. A connection keeps its set alive until it has ended.
class ServedConnections {
 public:
  explicit ServedConnections(boost::asio::any_io_executor executor,
                             std::shared_ptr<core::Clock> clock = core::system_clock());
  ~ServedConnections();
  ServedConnections(const ServedConnections&) = delete;
  ServedConnections& operator=(const ServedConnections&) = delete;

  // The executor of its connections.
  const boost::asio::any_io_executor& executor() const;
  // Ends every connection being served, as ServedConnectionHandle::close does, and stops every
  // tunnel (see shared::TunnelStop): each writes the events it owes for its end.
  void close_all();
  // The connections and tunnels started and not ended yet.
  std::size_t size() const;
  // `done` runs on the executor (never inline) once no connection or tunnel is left: at once when
  // none is.
  void when_empty(std::function<void()> done);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A connection started by start_http_connection, as its owner sees it: a way to end it.
class ServedConnectionHandle {
 public:
  ServedConnectionHandle() = default;
  explicit ServedConnectionHandle(std::weak_ptr<void> state) : state_(std::move(state)) {}
  // Ends the connection: a request in progress is abandoned, a wait for the next one ends. Called
  // on the connection's executor; nothing happens once the connection has ended.
  void close() const;

 private:
  std::weak_ptr<void> state_;
};

// Serves an accepted connection of `connections` until it ends, for a caller that keeps nothing
// waiting for it; never fails toward the caller. Called on the set's executor, which must be the
// stream's (one thread, or a strand). `services` must outlive the connection, which gets a fresh
// connection ID. Between its requests the connection holds no coroutine frame and no request's
// state; the set's when_empty tells of its end. The set keeps its connections' records on pages
// of its own, which it alone touches: the handle is let go on that executor too.
ServedConnectionHandle start_http_connection(const std::shared_ptr<ServedConnections>& connections,
                                             const ConnectionServices& services,
                                             shared::ProxyStream stream,
                                             boost::asio::ip::tcp::endpoint client_socket_addr,
                                             std::uint16_t proxy_port);

// The serving itself, also used for a tunnel's decrypted stream, with the clock that the idle
// watcher and the request service use. Completes when the connection has ended (closed by the
// client, a server error, the idle time-out, or handed over).
boost::asio::awaitable<void> serve_connection_with_upgrades(shared::ProxyStream stream,
                                                            ConnectionValues values,
                                                            std::shared_ptr<core::Clock> clock);

}  // namespace kestro::proxy::protocols::http
