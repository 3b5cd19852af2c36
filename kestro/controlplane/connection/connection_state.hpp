#pragma once

// The agent's process-wide record of what it has obtained from the control plane: its access
// token, the control-plane transport and the registration details, all absent at first, under
// one asynchronous lock. Never hold the lock across a control-plane call: every call takes it to
// read the token.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "kestro/controlplane/connection/token.hpp"
#include "kestro/core/async_mutex.hpp"

namespace kestro::controlplane::connection {

// The control-plane transport: the gRPC channel wrapped by the bearer-token layer. Clones share
// one connection, so the record holds it by shared handle.
class BearerTokenInjector;

// What the start-up code keeps once the agent is registered; only its presence is tested.
struct RegistrationDetails {};

struct ConnectionState {
  std::optional<ValidatedToken> token;
  std::shared_ptr<BearerTokenInjector> transport;
  std::optional<RegistrationDetails> registration;
};

class ControlPlaneConnection;

// The held lock, through which the record is reached. Releases on destruction, after telling the
// record whether the agent is now registered.
class ConnectionStateGuard {
 public:
  ConnectionStateGuard(core::AsyncMutexGuard guard, ControlPlaneConnection& connection,
                       ConnectionState& state)
      : guard_(std::move(guard)), connection_(&connection), state_(&state) {}
  ConnectionStateGuard(ConnectionStateGuard&&) noexcept = default;
  ConnectionStateGuard& operator=(ConnectionStateGuard&&) = delete;
  ~ConnectionStateGuard();

  ConnectionState& operator*() const { return *state_; }
  ConnectionState* operator->() const { return state_; }

 private:
  core::AsyncMutexGuard guard_;
  ControlPlaneConnection* connection_;
  ConnectionState* state_;
};

// The record with its lock.
class ControlPlaneConnection {
 public:
  // Waits (suspending, never blocking a thread) until the lock is free.
  boost::asio::awaitable<ConnectionStateGuard> lock();

  // Whether the record holds a registration, a token and a transport, as the last holder of the
  // lock left it. Read without the lock: every request asks, on every worker thread, and waits
  // for the lock would line the workers up behind each other.
  bool is_registered() const { return registered_.load(std::memory_order_acquire); }

 private:
  friend class ConnectionStateGuard;

  core::AsyncMutex mutex_;
  ConnectionState state_;
  std::atomic<bool> registered_{false};
};

// The process-wide record, created on first use (once, whichever thread comes first) and never
// destroyed.
ControlPlaneConnection& CONTROL_PLANE_CONNECTION();

// Locks the process-wide record.
boost::asio::awaitable<ConnectionStateGuard> lock_control_plane_connection();

}  // namespace kestro::controlplane::connection
