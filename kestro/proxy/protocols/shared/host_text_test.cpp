#include "kestro/proxy/protocols/shared/host_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace kestro::proxy::protocols::shared {
namespace {

using namespace std::string_view_literals;

struct SplitCase {
  std::string_view text;
  std::string_view host;
  std::optional<std::uint16_t> port;
};

class SplitHostPortAccepts : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortAccepts, GivesHostAndPort) {
  const auto& c = GetParam();
  const auto split = split_host_port(c.text);
  ASSERT_TRUE(split.has_value()) << c.text << ": " << split.error().message();
  EXPECT_EQ(*split, (HostPort{std::string(c.host), c.port})) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitHostPortAccepts,
    ::testing::Values(SplitCase{"example-host:8080", "example-host", 8080},
                      SplitCase{"example-host", "example-host", std::nullopt},
                      SplitCase{"api.example.com:443", "api.example.com", 443},
                      SplitCase{"192.0.2.1:8080", "192.0.2.1", 8080},
                      SplitCase{"192.0.2.1", "192.0.2.1", std::nullopt},
                      SplitCase{"[2001:db8::1]:443", "2001:db8::1", 443},
                      SplitCase{"2001:db8::1", "2001:db8::1", std::nullopt},
                      // Addresses come out in their standard text form.
                      SplitCase{"[2001:DB8:0:0::1]:80", "2001:db8::1", 80},
                      SplitCase{"[::ffff:127.0.0.1]:8000", "::ffff:127.0.0.1", 8000},
                      // A port that is no u16 is dropped without an error.
                      SplitCase{"host:99999", "host", std::nullopt},
                      SplitCase{"host:", "host", std::nullopt},
                      SplitCase{"host:abc", "host", std::nullopt},
                      SplitCase{"host:-1", "host", std::nullopt},
                      SplitCase{"host:+8080", "host", 8080}, SplitCase{"host:65535", "host", 65535},
                      SplitCase{"host:0", "host", 0},
                      // A leading zero makes no IPv4 address; the text is then read as a host name.
                      SplitCase{"192.0.2.01:80", "192.0.2.01", 80},
                      SplitCase{"192.0.2.1:99999", "192.0.2.1", std::nullopt},
                      // Host names are case-insensitive and come out in lower case.
                      SplitCase{"WEB.Internal:8080", "web.internal", 8080},
                      SplitCase{"Example-HOST", "example-host", std::nullopt},
                      SplitCase{"[2001:DB8::A]:443", "2001:db8::a", 443}));

struct RejectCase {
  std::string_view text;
  std::string_view message;
};

class SplitHostPortRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(SplitHostPortRejects, WithTheMessage) {
  const auto& c = GetParam();
  const auto split = split_host_port(c.text);
  ASSERT_FALSE(split.has_value()) << c.text;
  EXPECT_EQ(split.error().message(), c.message) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitHostPortRejects,
    ::testing::Values(RejectCase{"a:b:c", "Invalid host: a"},
                      RejectCase{"host:80:90", "Invalid host: host"},
                      RejectCase{"bad_host", "Invalid hostname: bad_host"},
                      // The host name is checked before the number of pieces.
                      RejectCase{"bad_host:1:2", "Invalid hostname: bad_host"},
                      RejectCase{"", "Invalid hostname: "}, RejectCase{":80", "Invalid hostname: "},
                      RejectCase{"-host", "Invalid hostname: -host"},
                      RejectCase{"host-", "Invalid hostname: host-"},
                      RejectCase{"a..b", "Invalid hostname: a..b"},
                      RejectCase{"example.com.", "Invalid hostname: example.com."},
                      // Brackets belong to a socket address only.
                      RejectCase{"[2001:db8::1]", "Invalid hostname: [2001"},
                      // A zone is not part of an address here.
                      RejectCase{"[fe80::1%eth0]:443", "Invalid hostname: [fe80"},
                      RejectCase{"1.2.3.4\0x"sv, "Invalid hostname: 1.2.3.4\0x"sv}));

TEST(SplitHostPort, ARejectedHostIsNamedAsWritten) {
  EXPECT_EQ(split_host_port("Bad_Host:80").error().message(), "Invalid hostname: Bad_Host");
}

TEST(HostOfAuthority, LowerCasesNamesAndKeepsEscapesAndLiterals) {
  struct Case {
    std::string_view authority_host;
    std::string_view host;
  };
  const std::vector<Case> cases = {
      {"WEB.Internal", "web.internal"},
      {"web.internal", "web.internal"},
      {"A%2Fb.TEST", "a%2Fb.test"},
      {"[2001:DB8::1]", "2001:db8::1"},
      {"[v1.ABC]", "[v1.ABC]"},
      {"192.0.2.1", "192.0.2.1"},
      {"10.0.0.1.NIP.io", "10.0.0.1.nip.io"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_of_authority(c.authority_host), c.host) << c.authority_host;
  }
}

TEST(HasOutOfRangePort, OnlyADecimalPortAbove65535) {
  struct Case {
    std::string_view host_port;
    bool out_of_range;
  };
  const std::vector<Case> cases = {
      {"h:65535", false},
      {"h:65536", true},
      {"h:99999", true},
      // 2^32 + 8080 and 2^64 + 8080: no width of integer wraps them onto a port.
      {"h:4294975376", true},
      {"h:18446744073709559696", true},
      {"h:+99999", true},
      {"h:+8080", false},
      {"h:0000000000000080", false},
      {"h:0000000000065536", true},
      {"192.0.2.1:65536", true},
      {"[::1]:65536", true},
      {"[::1]:443", false},
      // A bracketed text is read to its last "]:", as a next hop that reads the last colon does.
      {"[::1]:1]:99999", true},
      {"[::1]:99999]:80", false},
      {"h", false},
      {"h:", false},
      {"h:abc", false},
      {"h:99999x", false},
      // Not a host and a port at all: other checks answer those.
      {"2001:db8::1", false},
      {"h:1:99999", false},
      {"[::1]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_out_of_range_port(c.host_port), c.out_of_range) << c.host_port;
  }
}

TEST(SplitHostPort, HostNameLengthLimits) {
  const std::string label63(63, 'a');
  EXPECT_TRUE(split_host_port(label63).has_value());
  EXPECT_EQ(split_host_port(label63 + "a").error().message(), "Invalid hostname: " + label63 + "a");

  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_EQ(split_host_port(name253 + ":81")->host, name253);
  EXPECT_FALSE(split_host_port(name253 + "b").has_value());
}

TEST(ParseAuthorityText, ReadsTheAuthorityAsWrittenAndNothingMore) {
  using Port = std::optional<std::string_view>;
  struct Case {
    std::string_view text;
    // None: not an authority.
    std::optional<std::string_view> host;
    Port port;
    Port userinfo;
  };
  const std::vector<Case> cases = {
      {"api.example.com:443", "api.example.com", "443", std::nullopt},
      {"192.0.2.1:8080", "192.0.2.1", "8080", std::nullopt},
      {"[2001:db8::1]:443", "[2001:db8::1]", "443", std::nullopt},
      {"h.test", "h.test", std::nullopt, std::nullopt},
      {"h.test:", "h.test", "", std::nullopt},
      {"user:pw@h.test:1", "h.test", "1", "user:pw"},
      {"a%2Fb.test:80", "a%2Fb.test", "80", std::nullopt},
      // Host names that begin like an IPv4 address.
      {"10.0.0.1.nip.io:443", "10.0.0.1.nip.io", "443", std::nullopt},
      {"1.2.3.4x:80", "1.2.3.4x", "80", std::nullopt},
      {"u@1.2.3.4.5:1", "1.2.3.4.5", "1", "u"},
      {"1.2.3.4.5", "1.2.3.4.5", std::nullopt, std::nullopt},
      // More than an authority.
      {"10.0.0.1.nip.io:443/p", std::nullopt, std::nullopt, std::nullopt},
      {"10.0.0.1.nip.io:443?q", std::nullopt, std::nullopt, std::nullopt},
      {"10.0.0.1.nip.io:443#f", std::nullopt, std::nullopt, std::nullopt},
      {"h.test:443/p", std::nullopt, std::nullopt, std::nullopt},
      {"1.2.3.4.5/p", std::nullopt, std::nullopt, std::nullopt},
      {"a%4:1", std::nullopt, std::nullopt, std::nullopt},
      {"[::1:1", std::nullopt, std::nullopt, std::nullopt},
      {"h test:1", std::nullopt, std::nullopt, std::nullopt},
      {"1.2.3.4.5:x", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto authority = parse_authority_text(c.text);
    ASSERT_EQ(authority.has_value(), c.host.has_value());
    if (!authority) continue;
    EXPECT_EQ(authority->host, *c.host);
    EXPECT_EQ(authority->port, c.port);
    EXPECT_EQ(authority->userinfo, c.userinfo);
    // Views into the text itself.
    EXPECT_GE(authority->host.data(), c.text.data());
    EXPECT_LE(authority->host.data() + authority->host.size(), c.text.data() + c.text.size());
  }
}

TEST(Ipv6LiteralText, TheAddressOfABracketedIpv6AddressOnly) {
  const struct {
    std::string_view host;
    std::optional<std::string_view> address;
  } cases[] = {
      {"[2001:DB8:0:0::1]", "2001:db8::1"},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
      {"[192.0.2.1]", std::nullopt},
      {"[v1.abc]", std::nullopt},
      {"[fe80::1%25eth0]", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"[]", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipv6_literal_text(c.host), c.address) << c.host;
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
