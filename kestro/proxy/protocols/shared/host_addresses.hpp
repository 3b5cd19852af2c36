#pragma once

// The host's own interface addresses, as the test that a connection leads back into the proxy
// reads them for a listener bound to a wildcard address.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "kestro/proxy/udp_server.hpp"

namespace kestro::proxy::protocols::shared {

// `address` as addresses compare here: an IPv4-mapped IPv6 address as its IPv4 address, an IPv6
// address without its scope.
boost::asio::ip::address plain_address(const boost::asio::ip::address& address);

// How long the host's interface addresses, once read, stand for the host's addresses.
inline constexpr std::chrono::seconds kHostAddressLifetime{5};

// The host's own interface addresses, read from `listing` when first asked and again once what
// was read is `lifetime` old. Safe to use from any thread. A listing that fails counts as no
// address (logged at warning level, once per reading) until the next reading.
class HostAddressCache {
 public:
  // `listing` must outlive the cache.
  explicit HostAddressCache(const InterfaceListing& listing,
                            std::chrono::steady_clock::duration lifetime = kHostAddressLifetime)
      : listing_(&listing), lifetime_(lifetime) {}
  HostAddressCache(const HostAddressCache&) = delete;
  HostAddressCache& operator=(const HostAddressCache&) = delete;

  // True when `address` is one of the host's interface addresses. IPv6 addresses compare without
  // their scope; an IPv4-mapped IPv6 address compares as its IPv4 address.
  bool contains(const boost::asio::ip::address& address) const;

 private:
  const InterfaceListing* listing_;
  std::chrono::steady_clock::duration lifetime_;
  mutable std::mutex mutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> read_at_;
  mutable std::vector<boost::asio::ip::address> addresses_;
};

// The process-wide cache over the operating system's interface list. Never destroyed.
const HostAddressCache& process_host_addresses();

}  // namespace kestro::proxy::protocols::shared
