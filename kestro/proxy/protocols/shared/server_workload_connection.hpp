#pragma once

// What the HTTP side and the passthrough share about server-workload connections: the record of
// one connection, the TCP connector with its connect time-out, and the test that an address leads
// back into one of the proxy's own listeners, with the host's interface addresses that this test
// reads for a listener bound to a wildcard address.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/proxy/lib.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/shared/chunk_line_guard.hpp"
#include "kestro/proxy/protocols/shared/connection_deadline.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/protocols/shared/worker_executor.hpp"
#include "kestro/proxy/udp_server.hpp"

namespace kestro::proxy::protocols::shared {

// One connection to a server workload, from its connect to its end: the connected stream, the
// peer's address and, for HTTP, the bytes read ahead of the response's reader. It is made once,
// behind a unique_ptr, and stays where it was made: a response's head is read in place from its
// buffer, and its body reads through the same record after the head. A tunnel takes the stream
// over and leaves the rest unused.
struct ServerWorkloadConnection {
  // The stream is ProxyStream(Layer(args...)), made in place: a Beast stream allocates anew each
  // time it moves, and this way its layer moves once, into the stream.
  template <class Layer, class... Args>
  ServerWorkloadConnection(boost::asio::ip::tcp::endpoint peer, std::in_place_type_t<Layer>,
                           Args&&... args)
      : stream(Layer(std::forward<Args>(args)...)), peer_address(peer) {}
  ServerWorkloadConnection(const ServerWorkloadConnection&) = delete;
  ServerWorkloadConnection& operator=(const ServerWorkloadConnection&) = delete;

  ProxyStream stream;
  boost::asio::ip::tcp::endpoint peer_address;
  // The limits of a plain stream's operations (a timed stream keeps its own; then this has no
  // timer). It watches `stream`.
  ConnectionDeadline deadline;
  // Bytes read from the stream ahead of the response's reader.
  boost::beast::flat_buffer buffer;
};

// Opens TCP connections to server workloads.
class ServerWorkloadConnecting {
 public:
  virtual ~ServerWorkloadConnecting() = default;
  // Connects to `address` ("ip:port", "[ipv6]:port" or "host:port") within `timeout`. Fails with
  // "connection timeout" when the time runs out first, else with the system's error text. The
  // stream is the plain socket, with no time limits of its own.
  virtual boost::asio::awaitable<core::Result<std::unique_ptr<ServerWorkloadConnection>>>
  try_connect_to_server(std::string address, ConnectionTimeout timeout) const = 0;
};

// The production connector. It holds no state; one object can serve every task.
class ServerWorkloadConnector final : public ServerWorkloadConnecting {
 public:
  boost::asio::awaitable<core::Result<std::unique_ptr<ServerWorkloadConnection>>>
  try_connect_to_server(std::string address, ConnectionTimeout timeout) const override;
};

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

// How long the host's interface addresses, once read, stand for the host's addresses.
inline constexpr std::chrono::seconds kHostAddressLifetime{5};

// The host's own interface addresses, read from `listing` when first asked and again once what
// was read is `lifetime` old. Safe to use from any thread. A listing that fails counts as no
// address (logged at warning level, once per reading) until the next reading.
class HostAddressCache {
 public:
  // `listing` must outlive the cache.
  explicit HostAddressCache(const InterfaceListing& listing,
                            std::chrono::steady_clock::duration lifetime = kHostAddressLifetime)
      : listing_(&listing), lifetime_(lifetime) {}
  HostAddressCache(const HostAddressCache&) = delete;
  HostAddressCache& operator=(const HostAddressCache&) = delete;

  // True when `address` is one of the host's interface addresses. IPv6 addresses compare without
  // their scope; an IPv4-mapped IPv6 address compares as its IPv4 address.
  bool contains(const boost::asio::ip::address& address) const;

 private:
  const InterfaceListing* listing_;
  std::chrono::steady_clock::duration lifetime_;
  mutable std::mutex mutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> read_at_;
  mutable std::vector<boost::asio::ip::address> addresses_;
};

// The process-wide cache over the operating system's interface list. Never destroyed.
const HostAddressCache& process_host_addresses();

// True when connecting to `address` would reach one of the proxy's own listeners. A listener
// port is a port of `listeners` or of a listener address in `bound`. The address is the proxy
// itself when:
// - its port is a listener port and its IP is a loopback address (127.0.0.0/8, ::1) or an
//   unspecified one (0.0.0.0/8, ::), which Linux delivers to the host itself; an IPv4-mapped IPv6
//   address (::ffff:127.0.0.0/104, ::ffff:0.0.0.0/104) counts as its IPv4 address;
// - it is the address of a listener in `bound` bound to a specific IP, with that port;
// - a listener in `bound` is bound to a wildcard address with that port, and the IP is one of
//   the host's interface addresses (`host`). 0.0.0.0 is reached over IPv4 only, :: over both
//   IPv4 and IPv6 (dual stack). `host` is read only in this case, so while no listener is bound
//   to a wildcard address no interface list is read.
bool is_connection_to_self(const boost::asio::ip::tcp::endpoint& address,
                           const ListenerPortMap& listeners, const ListenerAddresses& bound,
                           const HostAddressCache& host);
// The same with no listener address recorded: loopback and unspecified addresses only.
bool is_connection_to_self(const boost::asio::ip::tcp::endpoint& address,
                           const ListenerPortMap& listeners);
// The same against the process-wide records: listener_port_map(), listener_addresses() and
// process_host_addresses().
bool is_connection_to_self(const boost::asio::ip::tcp::endpoint& address);

}  // namespace kestro::proxy::protocols::shared
