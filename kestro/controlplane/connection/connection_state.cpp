#include "kestro/controlplane/connection/connection_state.hpp"

namespace kestro::controlplane::connection {

ConnectionStateGuard::~ConnectionStateGuard() {
  if (!guard_.owns_lock()) return;
  connection_->registered_.store(
      state_->registration.has_value() && state_->token.has_value() && state_->transport != nullptr,
      std::memory_order_release);
}

boost::asio::awaitable<ConnectionStateGuard> ControlPlaneConnection::lock() {
  auto guard = co_await mutex_.lock();
  co_return ConnectionStateGuard(std::move(guard), *this, state_);
}

ControlPlaneConnection& CONTROL_PLANE_CONNECTION() {
  static auto* const connection = new ControlPlaneConnection();
  return *connection;
}

boost::asio::awaitable<ConnectionStateGuard> lock_control_plane_connection() {
  return CONTROL_PLANE_CONNECTION().lock();
}

}  // namespace kestro::controlplane::connection
