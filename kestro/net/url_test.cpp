#include "kestro/net/url.hpp"

#include <gtest/gtest.h>

#include "kestro/net/form.hpp"

namespace kestro::net {
namespace {

struct UrlCase {
  std::string_view input;
  std::string_view expected;  // the serialised URL, or the error message
  bool ok = true;
};

TEST(Url, ParsesAndSerialisesByTheUrlStandard) {
  const UrlCase cases[] = {
      // Case, default ports and the "/" path of special URLs.
      {"http://localhost:8080", "http://localhost:8080/"},
      {"HTTP://EXAMPLE.COM:80", "http://example.com/"},
      {"https://example.com:8443/a", "https://example.com:8443/a"},
      {"https://example.com:443", "https://example.com/"},
      {"https://example.com:0443/", "https://example.com/"},
      {"ftp://example.com", "ftp://example.com/"},
      {"ftp://example.com:21/x", "ftp://example.com/x"},
      {"wss://h:443/", "wss://h/"},
      // Backslashes, dot segments, extra slashes, white space.
      {"http://a\\b\\c", "http://a/b/c"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/%2e%2E/x/.", "http://h/x/"},
      {"http:///x", "http://x/"},
      {"  http://h/\t\n ", "http://h/"},
      // IPv4 in its numeric forms, IPv6 in brackets.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433", "http://127.0.0.1/"},
      {"http://0177.0.0.1.", "http://127.0.0.1/"},
      {"http://100.200.100.100:8443", "http://100.200.100.100:8443/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      // International and percent-encoded hosts.
      {"http://B\xc3\xbc"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"http://%41.com", "http://a.com/"},
      {"http://example.com./", "http://example.com./"},
      // Percent-encoding of user info, path, query and fragment.
      {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
      {"http://h/p?q=a b'#f g", "http://h/p?q=a%20b%27#f%20g"},
      {"http://h/\xc3\xa4{}", "http://h/%C3%A4%7B%7D"},
      // Other schemes: opaque paths and opaque hosts.
      {"localhost:8080", "localhost:8080"},
      {"mailto:x@y", "mailto:x@y"},
      {"Non-Special://H:1/p", "non-special://H:1/p"},
      {"file:///C|/x/../y", "file:///C:/y"},
      {"file://localhost/etc", "file:///etc"},
      // Failures.
      {"127.0.0.1:8080", "relative URL without a base", false},
      {"", "relative URL without a base", false},
      {"http://", "empty host", false},
      {"http://user@/x", "empty host", false},
      {"http://1.2.3.999/", "invalid IPv4 address", false},
      {"http://1.2.3.4.5/", "invalid IPv4 address", false},
      {"http://foo.09/", "invalid IPv4 address", false},
      {"http://[::1/", "invalid IPv6 address", false},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address", false},
      {"http://[::1.2.3]/", "invalid IPv6 address", false},
      {"http://exa mple.com/", "invalid international domain name", false},
      {"http://a%2Fb/", "invalid international domain name", false},
      {"http://a%00b/", "invalid international domain name", false},
      {"http://h:65536/", "invalid port number", false},
      {"http://h:8a/", "invalid port number", false},
      {"non-special://a b/", "invalid domain character", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    if (c.ok) {
      ASSERT_TRUE(url.has_value()) << url.error().message();
      EXPECT_EQ(url->href(), c.expected);
      auto again = Url::parse(url->href());
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->href(), url->href());
    } else {
      ASSERT_FALSE(url.has_value()) << url->href();
      EXPECT_EQ(url.error().message(), c.expected);
    }
  }
}

TEST(Url, ResolvesReferencesAgainstABase) {
  auto base = Url::parse("http://h:8080/a/b?q#frag");
  ASSERT_TRUE(base.has_value());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"../c", "http://h:8080/c"},   {"c", "http://h:8080/a/c"},
      {"/abs", "http://h:8080/abs"}, {"//other/x", "http://other/x"},
      {"?y", "http://h:8080/a/b?y"}, {"#f", "http://h:8080/a/b?q#f"},
      {"", "http://h:8080/a/b?q"},   {"\\x", "http://h:8080/x"},
      {"https://x", "https://x/"},   {"http:rel", "http://h:8080/a/rel"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto url = Url::parse(input, &*base);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->href(), expected);
  }
  auto opaque = Url::parse("mailto:x");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(Url::parse("y", &*opaque).error().message(),
            "relative URL with a cannot-be-a-base base");
  EXPECT_EQ(Url::parse("#y", &*opaque)->href(), "mailto:x#y");
}

TEST(Url, ExposesItsComponents) {
  auto url = Url::parse("https://u:p@[::1]:8443/a%20b?x=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  ASSERT_TRUE(url->host().has_value());
  EXPECT_EQ(url->host()->kind(), Host::Kind::Ipv6);
  EXPECT_EQ(url->host_str(), "[::1]");
  EXPECT_EQ(url->host()->unbracketed(), "::1");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a%20b");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "f");
  EXPECT_EQ(url->request_target(), "/a%20b?x=1");

  auto plain = Url::parse("http://example.com");
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_known_default(), 80);
  EXPECT_EQ(plain->request_target(), "/");
  EXPECT_TRUE(plain->same_origin(*Url::parse("HTTP://EXAMPLE.com:80/other?x")));
  EXPECT_FALSE(plain->same_origin(*Url::parse("https://example.com/")));
  EXPECT_FALSE(plain->same_origin(*Url::parse("http://example.com:81/")));
  EXPECT_FALSE(plain->same_origin(*Url::parse("http://sub.example.com/")));
}

TEST(Url, EditsTheQuery) {
  auto url = Url::parse("http://h:1/api?x=1");
  url->append_query_pair("y", "a b");
  EXPECT_EQ(url->href(), "http://h:1/api?x=1&y=a+b");
  url->append_query_pair("k:/", "&=~");
  EXPECT_EQ(url->query(), "x=1&y=a+b&k%3A%2F=%26%3D%7E");

  auto bare = Url::parse("http://h/p");
  bare->append_query_pair("a", "1");
  EXPECT_EQ(bare->href(), "http://h/p?a=1");
  auto empty_query = Url::parse("http://h/p?");
  empty_query->append_query_pair("a", "1");
  EXPECT_EQ(empty_query->href(), "http://h/p?a=1");

  url->set_query(std::nullopt);
  EXPECT_EQ(url->href(), "http://h:1/api");
  url->set_query("a b=<'>");
  EXPECT_EQ(url->href(), "http://h:1/api?a%20b=%3C%27%3E");
  url->set_fragment("x y");
  EXPECT_EQ(url->href(), "http://h:1/api?a%20b=%3C%27%3E#x%20y");
}

struct HostCase {
  std::string_view input;
  Host::Kind kind;
  std::string_view serialised;  // or the error message when kind is Empty
};

TEST(Host, ParsesDomainsAndAddresses) {
  const HostCase cases[] = {
      {"Example.COM", Host::Kind::Domain, "example.com"},
      {"100.200.100.100", Host::Kind::Ipv4, "100.200.100.100"},
      {"0x64.0310.25700", Host::Kind::Ipv4, "100.200.100.100"},
      {"[::1]", Host::Kind::Ipv6, "[::1]"},
      {"[2001:DB8::0:1]", Host::Kind::Ipv6, "[2001:db8::1]"},
      {"b\xc3\xbc"
       "cher.de",
       Host::Kind::Domain, "xn--bcher-kva.de"},
      {"xn--bcher-kva.de", Host::Kind::Domain, "xn--bcher-kva.de"},
      {"under_score.example", Host::Kind::Domain, "under_score.example"},
      {"", Host::Kind::Empty, "empty host"},
      {"1.2.3.999", Host::Kind::Empty, "invalid IPv4 address"},
      {"1.2.3.4.5", Host::Kind::Empty, "invalid IPv4 address"},
      {"a b", Host::Kind::Empty, "invalid international domain name"},
      {"a/b", Host::Kind::Empty, "invalid international domain name"},
      {"a:b", Host::Kind::Empty, "invalid international domain name"},
      {"::1", Host::Kind::Empty, "invalid international domain name"},
      {"exa\xe2\x80\x83mple", Host::Kind::Empty, "invalid international domain name"},
      {"[::1", Host::Kind::Empty, "invalid IPv6 address"},
      {"[::1]x", Host::Kind::Empty, "invalid IPv6 address"},
      {"[1::2::3]", Host::Kind::Empty, "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto host = parse_host(c.input);
    if (c.kind == Host::Kind::Empty) {
      ASSERT_FALSE(host.has_value()) << host->serialize();
      EXPECT_EQ(host.error().message(), c.serialised);
    } else {
      ASSERT_TRUE(host.has_value()) << host.error().message();
      EXPECT_EQ(host->kind(), c.kind);
      EXPECT_EQ(host->serialize(), c.serialised);
    }
  }
  EXPECT_EQ(parse_host("100.200.100.100")->ipv4().octets,
            (std::array<std::uint8_t, 4>{100, 200, 100, 100}));
  EXPECT_EQ(parse_host("[::1]")->ipv6().octets()[15], 1);
  EXPECT_EQ(parse_host("A%20B", /*special=*/false)->text(), "A%20B");
  EXPECT_EQ(parse_host("a b", /*special=*/false).error().message(), "invalid domain character");
}

TEST(Form, EncodesAndDecodesLikeHtmlForms) {
  EXPECT_EQ(form_urlencode("a b:/?&=+*-._~\xc3\xa9"), "a+b%3A%2F%3F%26%3D%2B*-._%7E%C3%A9");
  EXPECT_EQ(form_urlencoded_serialize({{"grant_type", "client_credentials"}, {"x y", "1/2"}}),
            "grant_type=client_credentials&x+y=1%2F2");
  const FormPairs expected = {{"a", "1 2"}, {"b", ""}, {"c", "=x"}, {"d", "%zz\xef\xbf\xbd"}};
  EXPECT_EQ(form_urlencoded_parse("a=1+2&&b&c==x&d=%zz%ff"), expected);
  EXPECT_TRUE(form_urlencoded_parse("").empty());
}

}  // namespace
}  // namespace kestro::net
