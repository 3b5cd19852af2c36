#include "kestro/proxy/protocols/shared/socket_text.hpp"

#include <string>

namespace kestro::proxy::protocols::shared {

std::optional<std::uint16_t> parse_decimal_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<SocketText> split_socket_text(std::string_view text) {
  SocketText split;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    split.host = text.substr(1, close - 1);
    split.bracketed = true;
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    split.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (split.host.empty()) return std::nullopt;
  const auto number = parse_decimal_port(port);
  if (!number) return std::nullopt;
  split.port = *number;
  return split;
}

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_endpoint(std::string_view text) {
  const auto split = split_socket_text(text);
  if (!split) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(split->host), ec);
  if (ec || split->bracketed != address.is_v6()) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, split->port);
}

}  // namespace kestro::proxy::protocols::shared
