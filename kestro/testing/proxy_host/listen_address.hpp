#pragma once

// The listen addresses of the proxy host: an IP address and a port, IPv6 in brackets
// ("127.0.0.1:0", "[::1]:8000").

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::testing::proxy_host {

// "IPv4:port" or "[IPv6]:port"; none for a host name, an unbracketed IPv6 address, a bracketed
// IPv4 address or a port that is not decimal up to 65535.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

// The same form back: "127.0.0.1:8000", "[::1]:8000".
std::string listen_address_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace kestro::testing::proxy_host
