#include "kestro/proxy/protocols/shared/host_addresses.hpp"

#include <algorithm>
#include <string_view>

#include "kestro/core/log.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

namespace ip = boost::asio::ip;

// The module whose records these have always been.
constexpr std::string_view kLogTarget =
    "kestro_proxy::protocols::shared::server_workload_connection";

}  // namespace

ip::address plain_address(const ip::address& address) {
  if (address.is_v4()) return address;
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  return ip::address_v6(v6.to_bytes());
}

bool HostAddressCache::contains(const ip::address& address) const {
  const ip::address wanted = plain_address(address);
  const std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!read_at_ || now - *read_at_ >= lifetime_) {
    addresses_.clear();
    auto entries = listing_->interface_addresses();
    if (entries) {
      for (const auto& entry : *entries) addresses_.push_back(plain_address(entry.address));
    } else {
      KESTRO_WARN(kLogTarget,
                  "Unable to list the host's interface addresses; the proxy's wildcard listeners "
                  "are not checked for a connection to itself. Error message: {}",
                  core::format_error_chain(entries.error()));
    }
    read_at_ = now;
  }
  return std::find(addresses_.begin(), addresses_.end(), wanted) != addresses_.end();
}

const HostAddressCache& process_host_addresses() {
  static const SystemInterfaceListing* const listing = new SystemInterfaceListing;
  static const HostAddressCache* const cache = new HostAddressCache(*listing);
  return *cache;
}

}  // namespace kestro::proxy::protocols::shared
