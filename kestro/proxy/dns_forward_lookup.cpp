#include "kestro/proxy/dns_forward_lookup.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "kestro/net/ip_address.hpp"
#include "kestro/net/name_resolution.hpp"
#include "kestro/proxy/protocols/shared/socket_text.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using tcp = ip::tcp;
using boost::system::error_code;

constexpr std::string_view kInvalidAddress = "invalid socket address";

}  // namespace

std::optional<core::Result<tcp::endpoint>> SystemDnsForwardLookup::resolve_now(
    std::string_view host_port) const {
  const auto split_text = protocols::shared::split_socket_text(host_port);
  if (!split_text) return core::fail(std::string(kInvalidAddress));
  if (split_text->bracketed) {
    error_code ec;
    const auto v6 = ip::make_address_v6(std::string(split_text->host), ec);
    // Brackets hold an IPv6 address and nothing else.
    if (ec) return core::fail(std::string(kInvalidAddress));
    return tcp::endpoint(v6, split_text->port);
  }
  if (const auto v4 = net::parse_dotted_quad(split_text->host)) {
    return tcp::endpoint(*v4, split_text->port);
  }
  return std::nullopt;
}

asio::awaitable<core::Result<tcp::endpoint>> SystemDnsForwardLookup::resolve(
    std::string_view host_port) const {
  if (auto answer = resolve_now(host_port)) co_return std::move(*answer);
  const auto split_text = protocols::shared::split_socket_text(host_port);
  const std::string host(split_text->host);

  // The request's task is suspended, not its worker; a name whose DNS server keeps silent is
  // given up at the limit, as forwarding gives it up.
  const std::string service = std::to_string(split_text->port);
  auto [resolve_ec, results] = co_await net::resolve_name(
      host, service, tcp::resolver::numeric_service, std::chrono::steady_clock::now() + limit_);
  if (resolve_ec) co_return core::fail(resolve_ec.message());
  if (results.empty()) {
    co_return core::fail("Unable to resolve an address for: " + std::string(host_port));
  }
  co_return results.begin()->endpoint();
}

}  // namespace kestro::proxy
