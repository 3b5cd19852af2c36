#pragma once
// Serving one accepted client-workload connection as HTTP/1.1: requests one after the other on a
// persistent connection, each through the request service, with an idle watcher that closes a
// connection whose last request started longer ago than the configured idle time-out.
#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kestro/core/clock.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/directive/directive_request.hpp"
#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/shared/application_protocol.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"

namespace kestro::controlplane {
class ControlPlaneClient;
}  // namespace kestro::controlplane

namespace kestro::proxy::protocols::http {

class ConnectMethodHandling;
namespace filters {
class RequestSender;
}  // namespace filters

// The long-lived services that the start-up lends to every connection.
struct ConnectionServices {
  // Without a control-plane client no directive can be asked for: requests then go on without
  // one (test set-ups; a start-up always supplies a client).
  std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client;
  // The directive cache; none means the process-wide one of the current configuration.
  cache::DirectiveCacheHandle directive_cache;
  // The listener's application protocol; copied into every request's context.
  std::optional<shared::ApplicationProtocol> application_protocol;
  // Where the access events go; none means the process-wide event queue.
  std::shared_ptr<event_sending::EventQueue> event_queue;
  // Stand-ins for the CONNECT handling and for the sending of requests to the server workload;
  // none means the production ones (ConnectMethodHandler, ConnectToServer). They let a test see
  // what the request service hands over and answer with what no real tunnel or server workload
  // can be made to do on cue (a body that breaks off after its head). A tunnel's decrypted
  // requests always go out through ConnectToServer.
  std::shared_ptr<const ConnectMethodHandling> connect_method_handling;
  std::shared_ptr<filters::RequestSender> request_sender;
};

// A connection's ID, the text of a v4 UUID, held in the connection's record rather than in a
// block of its own. Longer text than kCapacity does not fit and throws std::length_error.
class ConnectionId {
 public:
  static constexpr std::size_t kCapacity = 39;

  ConnectionId() = default;
  ConnectionId(std::string_view text) { assign(text); }
  ConnectionId(const char* text) { assign(text); }
  ConnectionId(const std::string& text) { assign(text); }

  std::string_view view() const { return std::string_view(text_.data(), size_); }
  operator std::string_view() const { return view(); }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.view() == b.view();
  }

 private:
  void assign(std::string_view text) {
    if (text.size() > kCapacity) throw std::length_error("connection ID too long");
    std::copy(text.begin(), text.end(), text_.begin());
    size_ = static_cast<std::uint8_t>(text.size());
  }

  std::array<char, kCapacity> text_{};
  std::uint8_t size_ = 0;
};

// What only a tunnel's decrypted connection has: its requested host and port, directive request
// and directive. Shared and read-only: each request reads them where they are.
struct TunnelValues {
  std::string server_workload_host;
  std::uint16_t port = 0;
  std::shared_ptr<const directive::DirectiveRequest> directive_request;
  std::shared_ptr<const directive::AgentProxyDirective> directive;
};

// What one connection passes to every one of its requests.
struct ConnectionValues {
  const ConnectionServices* services = nullptr;
  boost::asio::ip::tcp::endpoint client_socket_addr;
  std::uint16_t proxy_port = 0;
  // The same for every request of the connection.
  ConnectionId connection_id;
  // None on a plain connection; out of line, so that a plain connection's record stays small.
  std::shared_ptr<const TunnelValues> tunnel;
  shared::SteeringMode steering_mode = shared::SteeringMode::Explicit;
  // The queue of the connection's access events; none means the process-wide one.
  std::shared_ptr<event_sending::EventQueue> event_queue;
  // The clock of the connection's time-outs, which a tunnel it opens keeps; the serving sets it.
  std::shared_ptr<core::Clock> clock;
  // Its slot in its worker's table of event texts kept ready (none yet: kNoReadySlot); a cache,
  // so kept by a const record.
  static constexpr std::uint16_t kNoReadySlot = 0xffff;
  mutable std::uint16_t ready_texts_slot = kNoReadySlot;
};

// Serves an accepted connection until it ends; never fails toward the caller. `services` must
// outlive the returned work. The connection gets a fresh connection ID.
boost::asio::awaitable<void> serve_http_connection(
    const ConnectionServices& services, shared::ProxyStream stream,
    boost::asio::ip::tcp::endpoint client_socket_addr, std::uint16_t proxy_port);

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

// The same as serve_http_connection for a caller that keeps nothing waiting for it: the
// connection runs on the stream's executor (one thread, or a strand), holds no coroutine frame
// and no request's state while it waits for its next request, and calls `on_end` on that
// executor once it has ended.
ServedConnectionHandle start_http_connection(const ConnectionServices& services,
                                             shared::ProxyStream stream,
                                             boost::asio::ip::tcp::endpoint client_socket_addr,
                                             std::uint16_t proxy_port,
                                             std::function<void()> on_end);

// The same for a connection of `connections`, on its executor, which must be the stream's. The
// set keeps its connections' records on pages of its own, which it alone touches: the handle is
// let go on that executor too.
ServedConnectionHandle start_http_connection(const std::shared_ptr<ServedConnections>& connections,
                                             const ConnectionServices& services,
                                             shared::ProxyStream stream,
                                             boost::asio::ip::tcp::endpoint client_socket_addr,
                                             std::uint16_t proxy_port);

// The serving itself, also used for a tunnel's decrypted stream. Completes when the connection
// has ended (closed by the client, a server error, the idle time-out, or handed over).
boost::asio::awaitable<void> serve_connection_with_upgrades(shared::ProxyStream stream,
                                                            ConnectionValues values);
// The same with the clock that the idle watcher and the request service use.
boost::asio::awaitable<void> serve_connection_with_upgrades(shared::ProxyStream stream,
                                                            ConnectionValues values,
                                                            std::shared_ptr<core::Clock> clock);

}  // namespace kestro::proxy::protocols::http
