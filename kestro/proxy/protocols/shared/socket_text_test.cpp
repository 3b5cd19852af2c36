#include "kestro/proxy/protocols/shared/socket_text.hpp"

#include <gtest/gtest.h>

namespace kestro::proxy::protocols::shared {
namespace {

TEST(SocketText, SplitsHostAndDecimalPort) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> host;
    std::uint16_t port;
    bool bracketed;
  } cases[] = {
      {"example.com:443", "example.com", 443, false},
      {"192.0.2.1:0", "192.0.2.1", 0, false},
      {"[2001:db8::1]:65535", "2001:db8::1", 65535, true},
      {"h:000080", "h", 80, false},  // leading zeros are still the port
      {"h:65536", std::nullopt, 0, false},
      {"h:99999999999999999999", std::nullopt, 0, false},
      {"h:+80", std::nullopt, 0, false},
      {"h:8o", std::nullopt, 0, false},
      {"h:", std::nullopt, 0, false},
      {"h", std::nullopt, 0, false},
      {":80", std::nullopt, 0, false},
      {"[]:80", std::nullopt, 0, false},
      {"2001:db8::1:443", std::nullopt, 0, false},  // IPv6 needs its brackets
      {"[2001:db8::1]", std::nullopt, 0, false},
      {"[2001:db8::1]443", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    const auto split = split_socket_text(c.text);
    ASSERT_EQ(split.has_value(), c.host.has_value()) << c.text;
    if (!split) continue;
    EXPECT_EQ(split->host, *c.host) << c.text;
    EXPECT_EQ(split->port, c.port) << c.text;
    EXPECT_EQ(split->bracketed, c.bracketed) << c.text;
  }
}

TEST(SocketText, ReadsALiteralSocketAddressOnly) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  const struct {
    std::string_view text;
    std::optional<tcp::endpoint> endpoint;
  } cases[] = {
      {"192.0.2.1:8080", tcp::endpoint(make_address("192.0.2.1"), 8080)},
      {"[2001:db8::1]:443", tcp::endpoint(make_address("2001:db8::1"), 443)},
      {"[::ffff:127.0.0.1]:1", tcp::endpoint(make_address("::ffff:127.0.0.1"), 1)},
      // A name is resolved elsewhere; brackets hold an IPv6 address and nothing else.
      {"example.com:443", std::nullopt},
      {"[192.0.2.1]:80", std::nullopt},
      {"2001:db8::1:443", std::nullopt},
      {"192.0.2.1:65536", std::nullopt},
      {"192.0.2.01:80", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_socket_endpoint(c.text), c.endpoint) << c.text;
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
