#pragma once

// The interface of a per-protocol plug-in that would let the proxy act as the server toward a
// client workload: it hears of a new client connection, handles the data that arrives from
// either side and supplies the connection to the server workload. Nothing in the engine creates
// or calls a plug-in yet; the interface fixes the shape such plug-ins take.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

namespace kestro::proxy {

// What a plug-in made of data or of a new connection. It carries nothing yet: its content is
// defined together with the first plug-in.
struct ProcessingResult {
  friend bool operator==(const ProcessingResult&, const ProcessingResult&) = default;
};

// A plug-in's connection to the server workload. It carries nothing yet: its content is defined
// together with the first plug-in.
struct ServerConnectionHandle {
  friend bool operator==(const ServerConnectionHandle&, const ServerConnectionHandle&) = default;
};

// One protocol's plug-in. Shared by the connections it serves, so every operation is const.
class ProxyServerPlugin {
 public:
  virtual ~ProxyServerPlugin() = default;

  // Data received from the client workload; `data` is read until the awaitable completes.
  virtual boost::asio::awaitable<ProcessingResult> process_data_from_client_workload(
      std::span<const std::uint8_t> data) const = 0;

  // Data received from the server workload; `data` is read until the awaitable completes.
  virtual boost::asio::awaitable<ProcessingResult> process_data_from_server_workload(
      std::span<const std::uint8_t> data) const = 0;

  // A client workload has connected.
  virtual boost::asio::awaitable<ProcessingResult> on_client_connect() const = 0;

  // The connection to the server workload.
  virtual boost::asio::awaitable<ServerConnectionHandle> try_get_server_connection() const = 0;
};

}  // namespace kestro::proxy
