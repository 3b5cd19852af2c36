#pragma once

// A connection to a server workload as the HTTP side and the passthrough share it: the record of
// one connection, and the connector that opens one within its connect time-out.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string>
#include <utility>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/shared/connection_deadline.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"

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

// The production connector (connect_with_timeout, then the peer's address). It holds no state;
// one object can serve every task.
class ServerWorkloadConnector final : public ServerWorkloadConnecting {
 public:
  boost::asio::awaitable<core::Result<std::unique_ptr<ServerWorkloadConnection>>>
  try_connect_to_server(std::string address, ConnectionTimeout timeout) const override;
};

}  // namespace kestro::proxy::protocols::shared
