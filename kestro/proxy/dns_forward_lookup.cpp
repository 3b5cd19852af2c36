#include "kestro/proxy/dns_forward_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using tcp = ip::tcp;
using boost::system::error_code;

// Named, not built inside the co_await expression: GCC 12 destroys such a temporary twice.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kInvalidAddress = "invalid socket address";

struct HostAndPort {
  std::string_view host;
  std::uint16_t port = 0;
  // The host was written in brackets, as an IPv6 address must be beside a port.
  bool bracketed = false;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host:port" or "[ipv6]:port".
std::optional<HostAndPort> split(std::string_view text) {
  HostAndPort split;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    split.host = text.substr(1, close - 1);
    split.bracketed = true;
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    // More than one colon is an IPv6 address without its brackets.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    split.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (split.host.empty()) return std::nullopt;
  const auto number = parse_port(port);
  if (!number) return std::nullopt;
  split.port = *number;
  return split;
}

}  // namespace

asio::awaitable<core::Result<tcp::endpoint>> SystemDnsForwardLookup::resolve(
    std::string_view host_port) const {
  const auto split_text = split(host_port);
  if (!split_text) co_return core::fail(std::string(kInvalidAddress));
  const std::string host(split_text->host);

  error_code ec;
  if (split_text->bracketed) {
    const auto v6 = ip::make_address_v6(host, ec);
    // Brackets hold an IPv6 address and nothing else.
    if (ec) co_return core::fail(std::string(kInvalidAddress));
    co_return tcp::endpoint(v6, split_text->port);
  }
  if (const auto v4 = ip::make_address_v4(host, ec); !ec) {
    co_return tcp::endpoint(v4, split_text->port);
  }

  // Asio runs the blocking getaddrinfo on its own resolver thread, so the request's task is
  // suspended, not its worker.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const std::string service = std::to_string(split_text->port);
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(host, service, tcp::resolver::numeric_service, kAsTuple);
  if (resolve_ec) co_return core::fail(resolve_ec.message());
  if (results.empty()) {
    co_return core::fail("Unable to resolve an address for: " + std::string(host_port));
  }
  co_return results.begin()->endpoint();
}

}  // namespace kestro::proxy
