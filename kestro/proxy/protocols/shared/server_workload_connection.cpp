#include "kestro/proxy/protocols/shared/server_workload_connection.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

namespace ip = boost::asio::ip;

bool is_loopback(const ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, v6).to_bytes()[0] == 127;
  }
  return v6.is_loopback();
}

}  // namespace

bool is_connection_to_self(const ip::tcp::endpoint& address, const ListenerPortMap& listeners) {
  const auto port = address.port();
  bool listened = false;
  for (const auto& [name, listener_port] : listeners) {
    if (listener_port == port) {
      listened = true;
      break;
    }
  }
  return listened && is_loopback(address.address());
}

bool is_connection_to_self(const ip::tcp::endpoint& address) {
  return is_connection_to_self(address, listener_port_map());
}

}  // namespace kestro::proxy::protocols::shared
