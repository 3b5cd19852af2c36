#include "kestro/controlplane/connection_status.hpp"

namespace kestro::controlplane {

core::Watch<ConnectionStatus>& connection_status_instance() {
  // Never destroyed: tasks may still read it while the process exits.
  static auto* const instance = new core::Watch<ConnectionStatus>(0);
  return *instance;
}

void set_connection_status_disconnected() { connection_status_instance().publish(0); }

void set_connection_status_1() { connection_status_instance().publish(1); }

void set_connection_status_2() { connection_status_instance().publish(2); }

bool connection_status_is_2() { return connection_status_instance().get() == 2; }

core::WatchReceiver<ConnectionStatus> subscribe_connection_status() {
  return connection_status_instance().subscribe();
}

boost::asio::awaitable<void> wait_for_connection_status_2() {
  auto receiver = subscribe_connection_status();
  while (receiver.get() != 2) co_await receiver.changed();
}

}  // namespace kestro::controlplane
