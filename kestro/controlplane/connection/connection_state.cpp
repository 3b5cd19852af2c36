#include "kestro/controlplane/connection/connection_state.hpp"

namespace kestro::controlplane::connection {

boost::asio::awaitable<ConnectionStateGuard> ControlPlaneConnection::lock() {
  auto guard = co_await mutex_.lock();
  co_return ConnectionStateGuard(std::move(guard), state_);
}

ControlPlaneConnection& CONTROL_PLANE_CONNECTION() {
  static auto* const connection = new ControlPlaneConnection();
  return *connection;
}

boost::asio::awaitable<ConnectionStateGuard> lock_control_plane_connection() {
  return CONTROL_PLANE_CONNECTION().lock();
}

}  // namespace kestro::controlplane::connection
