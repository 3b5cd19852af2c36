#pragma once

// CONNECT requests and their tunnels. A CONNECT whose target names a host and a port is answered
// 200 at once; once that answer is written, the connection belongs to a tunnel task that asks
// for the tunnel's directive and then either decrypts the client's TLS with a certificate that
// the control plane issues for the host and serves the decrypted bytes as HTTP requests of the
// engine, or passes the bytes through unchanged.
//
// Log target kestro_proxy::protocols::http::connect.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "kestro/core/clock.hpp"
#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/tcp_passthrough/passthrough.hpp"

namespace kestro::controlplane {
class ControlPlaneClient;
}  // namespace kestro::controlplane

namespace kestro::proxy::protocols::http {

using tcp_passthrough::TunnelTarget;

// Starts a tunnel once the connection is released to it.
class ConnectionUpgrading {
 public:
  virtual ~ConnectionUpgrading() = default;
  // The takeover that the 200 answer carries: when the answer has been written, it receives the
  // client's connection (with any bytes the server read past the CONNECT request in front) and
  // starts the tunnel task. A takeover dropped unused means the connection never got there.
  virtual std::unique_ptr<ConnectionTakeover> upgrade_on(TunnelTarget target,
                                                         shared::SteeringMode steering_mode) = 0;
};

// The production upgrade: the tunnel task with the connection's control-plane client and
// directive cache.
class ConnectionUpgrader final : public ConnectionUpgrading {
 public:
  // `event_queue`: none means the process-wide one. `clock` times the tunnel's handshake and its
  // idle connection; none means the system clock.
  ConnectionUpgrader(std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                     cache::DirectiveCacheHandle directive_cache,
                     std::shared_ptr<event_sending::EventQueuing> event_queue = nullptr,
                     std::shared_ptr<core::Clock> clock = nullptr)
      : control_plane_client_(std::move(control_plane_client)),
        directive_cache_(std::move(directive_cache)),
        event_queue_(std::move(event_queue)),
        clock_(std::move(clock)) {}

  std::unique_ptr<ConnectionTakeover> upgrade_on(TunnelTarget target,
                                                 shared::SteeringMode steering_mode) override;

 private:
  std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client_;
  cache::DirectiveCacheHandle directive_cache_;
  std::shared_ptr<event_sending::EventQueuing> event_queue_;
  std::shared_ptr<core::Clock> clock_;
};

// Answers the CONNECT requests of plain connections; the request service hands them over here
// instead of running its chain.
class ConnectMethodHandling {
 public:
  virtual ~ConnectMethodHandling() = default;
  // The answer to `request`, which the handling takes with the upgrader (released before the
  // answer is complete); `host` is the requested host. Never fails.
  virtual boost::asio::awaitable<HttpResponse> handle_connect_method(
      HttpRequest request, std::unique_ptr<ConnectionUpgrading> upgrader,
      boost::asio::ip::tcp::endpoint client_socket_addr, std::string host,
      shared::SteeringMode steering_mode) const = 0;
};

// The production handling. Stateless, so one object serves every CONNECT.
class ConnectMethodHandler final : public ConnectMethodHandling {
 public:
  // 400 with an empty body when the target lacks a host or a port (no tunnel); else 200 with an
  // empty body, carrying the upgrader's takeover.
  boost::asio::awaitable<HttpResponse> handle_connect_method(
      HttpRequest request, std::unique_ptr<ConnectionUpgrading> upgrader,
      boost::asio::ip::tcp::endpoint client_socket_addr, std::string host,
      shared::SteeringMode steering_mode) const override;

  // The one object that serves every connection without a handling of its own.
  static const ConnectMethodHandler& shared_instance();
};

// The tunnel task: the directive, then passthrough or decryption. Ends when the tunnel ends;
// never fails toward the caller. A TLS handshake gets the configured HTTP idle time-out to finish.
// A stop through `stop` ends it early: before its connection is served (passthrough opened or
// decryption done) without a further event, afterwards as the passthrough or the serving of the
// decrypted connection ends at a stop.
boost::asio::awaitable<void> connect_tunnel(
    shared::ProxyStream stream, TunnelTarget target, shared::SteeringMode steering_mode,
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
    cache::DirectiveCacheHandle directive_cache,
    std::shared_ptr<event_sending::EventQueuing> event_queue = nullptr,
    std::shared_ptr<core::Clock> clock = nullptr,
    std::shared_ptr<shared::TunnelStop> stop = nullptr);

}  // namespace kestro::proxy::protocols::http
