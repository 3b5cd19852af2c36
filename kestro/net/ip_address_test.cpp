#include "kestro/net/ip_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kestro::net {
namespace {

using boost::asio::ip::make_address;

TEST(IpAddressText, StandardForms) {
  const struct {
    std::string_view address;
    std::string_view text;
  } cases[] = {
      {"::1", "::1"},
      {"::", "::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible: hexadecimal groups
      {"::fffe:1.2.3.4", "::fffe:102:304"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"fe80::a00:27ff:fe4e:66a1", "fe80::a00:27ff:fe4e:66a1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"10.0.0.1", "10.0.0.1"},
      {"fe80::1%1", "fe80::1"},  // the zone is not part of the address
  };
  for (const auto& c : cases) {
    const auto address = make_address(c.address);
    EXPECT_EQ(ip_address_text(address), c.text) << c.address;
    if (address.is_v6()) {
      // The parsed-host form agrees with the socket form.
      const auto host = Url::parse("http://[" + std::string(ip_address_text(address)) + "]/");
      ASSERT_TRUE(host) << c.address;
      EXPECT_EQ(ip_address_text(host->host()->ipv6()), c.text) << c.address;
    }
  }
}

// inet_pton is the reference: every text it takes is read to the same address, every text it
// refuses is refused.
std::optional<boost::asio::ip::address_v4> inet_pton_v4(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  boost::asio::ip::address_v4::bytes_type bytes{};
  if (::inet_pton(AF_INET, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  return boost::asio::ip::address_v4(bytes);
}

TEST(ParseDottedQuad, AgreesWithInetPton) {
  const std::string_view cases[] = {
      "127.0.0.1", "0.0.0.0", "255.255.255.255", "1.2.3.4", "10.0.0.10", "192.168.100.200",
      // refused
      "", ".", "1.2.3", "1.2.3.4.", ".1.2.3.4", "1..2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.256",
      "01.2.3.4", "1.2.3.04", "00.0.0.0", "0x1.2.3.4", "1.2.3.4 ", " 1.2.3.4", "+1.2.3.4",
      "1.2.3.-4", "1.2.3.4:80", "1234.1.1.1", "999.1.1.1", "1.2.3.4x", "::1", "4294967295",
      std::string_view("1.2.3.4\0", 8), std::string_view("1.2\0.3.4", 8), "1.2.3.4/8", "1.2.3.1000",
      "1.2.3.0255"};
  for (const auto text : cases) {
    EXPECT_EQ(parse_dotted_quad(text), inet_pton_v4(text)) << text;
  }
  // Random texts over the bytes that matter, so that no combination the table misses differs.
  std::mt19937 random(7);
  const std::string_view alphabet = "0123456789.x ";
  for (int round = 0; round < 200000; ++round) {
    std::string text(random() % 18, '0');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(parse_dotted_quad(text), inet_pton_v4(text)) << text;
  }
}

}  // namespace
}  // namespace kestro::net
