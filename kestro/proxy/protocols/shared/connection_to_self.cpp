#include "kestro/proxy/protocols/shared/connection_to_self.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

// An address that Linux delivers to the host itself whichever interface it is on: loopback
// (127.0.0.0/8, ::1) and unspecified (0.0.0.0/8, ::). `address` is plain_address().
bool is_host_itself(const ip::address& address) {
  if (address.is_v4()) {
    const auto first = address.to_v4().to_bytes()[0];
    return first == 127 || first == 0;
  }
  const ip::address_v6 v6 = address.to_v6();
  return v6.is_loopback() || v6.is_unspecified();
}

bool self_check(const tcp::endpoint& address, const ListenerPortMap& listeners,
                const ListenerAddresses& bound, const HostAddressCache* host) {
  const auto port = address.port();
  bool listened = false;
  for (const auto& [name, listener_port] : listeners) {
    if (listener_port == port) {
      listened = true;
      break;
    }
  }
  const ip::address ip = plain_address(address.address());
  // Reached over IPv4 (0.0.0.0 or :: bound) and over IPv6 (:: bound) by a wildcard listener.
  bool wildcard_v4 = false;
  bool wildcard_v6 = false;
  for (const auto& listener : bound) {
    if (listener.port() != port) continue;
    listened = true;
    const ip::address& at = listener.address();
    if (at.is_unspecified()) {
      wildcard_v4 = true;
      wildcard_v6 = wildcard_v6 || at.is_v6();
    } else if (plain_address(at) == ip) {
      return true;
    }
  }
  if (!listened) return false;
  if (is_host_itself(ip)) return true;
  const bool wildcard = ip.is_v4() ? wildcard_v4 : wildcard_v6;
  return wildcard && host != nullptr && host->contains(ip);
}

}  // namespace

bool is_connection_to_self(const tcp::endpoint& address, const ListenerPortMap& listeners,
                           const ListenerAddresses& bound, const HostAddressCache& host) {
  return self_check(address, listeners, bound, &host);
}

bool is_connection_to_self(const tcp::endpoint& address, const ListenerPortMap& listeners) {
  return self_check(address, listeners, {}, nullptr);
}

bool is_connection_to_self(const tcp::endpoint& address) {
  return is_connection_to_self(address, listener_port_map(), listener_addresses(),
                               process_host_addresses());
}

}  // namespace kestro::proxy::protocols::shared
