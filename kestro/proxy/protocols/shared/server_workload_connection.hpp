#pragma once

// What the HTTP side and the passthrough share about server-workload connections: the TCP
// connector with its connect time-out, and the test that an address leads back into one of the
// proxy's own listeners.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/proxy/lib.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols::shared {

// A connected TCP stream to a server workload, owned by the caller, and the peer's address.
struct ServerWorkloadConnection {
  boost::asio::ip::tcp::socket stream;
  boost::asio::ip::tcp::endpoint peer_address;
};

// Opens TCP connections to server workloads.
class ServerWorkloadConnecting {
 public:
  virtual ~ServerWorkloadConnecting() = default;
  // Connects to `address` ("ip:port", "[ipv6]:port" or "host:port") within `timeout`. Fails with
  // "connection timeout" when the time runs out first, else with the system's error text.
  virtual boost::asio::awaitable<core::Result<ServerWorkloadConnection>> try_connect_to_server(
      std::string address, ConnectionTimeout timeout) const = 0;
};

// The production connector. It holds no state; one object can serve every task.
class ServerWorkloadConnector final : public ServerWorkloadConnecting {
 public:
  boost::asio::awaitable<core::Result<ServerWorkloadConnection>> try_connect_to_server(
      std::string address, ConnectionTimeout timeout) const override;
};

// The connect step: a literal socket address is connected to directly; a host name is resolved
// and each of its addresses tried in order until one connects. Resolving and connecting together
// end within `secs` seconds, or with "connection timeout". A time-out too large for the steady
// clock means no time-out.
boost::asio::awaitable<core::Result<boost::asio::ip::tcp::socket>> connect_with_timeout(
    std::string address, std::uint64_t secs);

// True when `address` is a loopback address and its port is one of `listeners`' ports. Loopback
// is 127.0.0.0/8, ::1, and the IPv4-mapped ::ffff:127.0.0.0/104, which reaches the same
// listeners as 127.0.0.0/8 does.
bool is_connection_to_self(const boost::asio::ip::tcp::endpoint& address,
                           const ListenerPortMap& listeners);
// The same against the listener ports in force (listener_port_map()).
bool is_connection_to_self(const boost::asio::ip::tcp::endpoint& address);

}  // namespace kestro::proxy::protocols::shared
