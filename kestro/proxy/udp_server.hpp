#pragma once

// The IPv4 addresses of the host's network interfaces, on which the start-up opens the proxy's
// UDP listeners.

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::proxy {

// One address of one interface; an interface with several addresses has several entries.
struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address address;

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// Lists the host's interface addresses in the operating system's order.
class InterfaceListing {
 public:
  virtual ~InterfaceListing() = default;
  virtual core::Result<std::vector<InterfaceAddress>> interface_addresses() const = 0;
};

// The operating system's list (getifaddrs): IPv4 and IPv6 entries only, IPv6 without its scope.
class SystemInterfaceListing final : public InterfaceListing {
 public:
  core::Result<std::vector<InterfaceAddress>> interface_addresses() const override;
};

// The IPv4 addresses of `listing`, in its order. Never fails: when the listing fails the result
// is [127.0.0.1], so the listeners still open on loopback. A host with only IPv6 addresses gets
// an empty list.
std::vector<boost::asio::ip::address_v4> udp_interface_list(const InterfaceListing& listing);
// The same over the operating system's list.
std::vector<boost::asio::ip::address_v4> udp_interface_list();

}  // namespace kestro::proxy
