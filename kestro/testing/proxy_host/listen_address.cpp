#include "kestro/testing/proxy_host/listen_address.hpp"

#include "kestro/proxy/protocols/shared/socket_text.hpp"

namespace kestro::testing::proxy_host {

namespace asio = boost::asio;

std::optional<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text) {
  // Brackets exactly around an IPv6 address, as a URL writes it.
  return proxy::protocols::shared::parse_socket_endpoint(text);
}

std::string listen_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace kestro::testing::proxy_host
