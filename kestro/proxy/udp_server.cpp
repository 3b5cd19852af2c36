#include "kestro/proxy/udp_server.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace kestro::proxy {

namespace ip = boost::asio::ip;

core::Result<std::vector<InterfaceAddress>> SystemInterfaceListing::interface_addresses() const {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    const int error = errno;
    return core::unexpected(core::Error(std::system_category().message(error))
                                .context("failed to list the network interfaces"));
  }
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(head, &::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const std::string name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in v4{};
      std::memcpy(&v4, entry->ifa_addr, sizeof v4);
      out.push_back({name, ip::address_v4(ntohl(v4.sin_addr.s_addr))});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, entry->ifa_addr, sizeof v6);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
      out.push_back({name, ip::address_v6(bytes)});
    }
  }
  return out;
}

std::vector<ip::address_v4> udp_interface_list(const InterfaceListing& listing) {
  auto entries = listing.interface_addresses();
  if (!entries) return {ip::address_v4::loopback()};
  std::vector<ip::address_v4> out;
  for (const auto& entry : *entries) {
    if (entry.address.is_v4()) out.push_back(entry.address.to_v4());
  }
  return out;
}

std::vector<ip::address_v4> udp_interface_list() {
  return udp_interface_list(SystemInterfaceListing{});
}

}  // namespace kestro::proxy
