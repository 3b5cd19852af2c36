#include "kestro/net/ip_address.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestro::net
