#pragma once

// The text form of a socket address as clients and directives write it: "host:port", with an
// IPv6 address in brackets ("[2001:db8::1]:443").

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro::proxy::protocols::shared {

struct SocketText {
  // Without the brackets.
  std::string_view host;
  std::uint16_t port = 0;
  // The host was written in brackets, as an IPv6 address must be beside a port.
  bool bracketed = false;
};

// Splits "host:port" or "[host]:port". None when the port is missing or not a decimal port, the
// host is empty, or an unbracketed host holds a colon (an IPv6 address without its brackets).
std::optional<SocketText> split_socket_text(std::string_view text);

// Decimal digits only, no sign, at most 65535 (leading zeros allowed): the port of every host and
// port text the engine reads.
std::optional<std::uint16_t> parse_decimal_port(std::string_view text);

// A literal socket address: "ip:port", or "[ipv6]:port" with the brackets exactly around an IPv6
// address; none for a host name or any other text.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_endpoint(std::string_view text);

}  // namespace kestro::proxy::protocols::shared
