#pragma once

// Forward name lookup for the engine's checks on where a request goes (the loop check resolves a
// request's destination with it). Forwarding resolves names again on its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "kestro/core/result.hpp"

namespace kestro::proxy {

// Resolves "host:port" texts to one socket address.
class DnsForwardLookup {
 public:
  virtual ~DnsForwardLookup() = default;
  // The first address that `host_port` ("ip:port", "[ipv6]:port" or "name:port") resolves to.
  // `host_port` is read until the returned awaitable completes.
  virtual boost::asio::awaitable<core::Result<boost::asio::ip::tcp::endpoint>> resolve(
      std::string_view host_port) const = 0;
  // The same answer when it needs no wait (an address written as one, or text that is no socket
  // address); none when it needs a lookup.
  virtual std::optional<core::Result<boost::asio::ip::tcp::endpoint>> resolve_now(
      std::string_view /*host_port*/) const {
    return std::nullopt;
  }
};

// The production lookup: the process's name lookups (kestro/net/name_resolution.hpp), given up
// after `limit` from their start, forwarding's connect limit by default.
//   - a literal address with a port is returned without a lookup;
//   - a text without a decimal port, or an IPv6 address without brackets, is "invalid socket
//     address";
//   - a failed lookup gives the resolver's error text (one given up at the limit, that of
//     `timed_out`); a lookup without addresses gives "Unable to resolve an address for: " +
//     `host_port`.
class SystemDnsForwardLookup final : public DnsForwardLookup {
 public:
  explicit SystemDnsForwardLookup(
      std::chrono::steady_clock::duration limit = std::chrono::seconds(30))
      : limit_(limit) {}

  boost::asio::awaitable<core::Result<boost::asio::ip::tcp::endpoint>> resolve(
      std::string_view host_port) const override;
  std::optional<core::Result<boost::asio::ip::tcp::endpoint>> resolve_now(
      std::string_view host_port) const override;

 private:
  std::chrono::steady_clock::duration limit_;
};

}  // namespace kestro::proxy
