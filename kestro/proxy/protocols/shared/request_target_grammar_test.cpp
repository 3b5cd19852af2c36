#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/proxy/protocols/shared/request_target.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

using boost::urls::host_type;

// The corners of RFC 3986's authority and scheme, where a reader of its own could part from the
// grammar: IP literals, empty parts, escapes, and text after a host or port.
TEST(RequestTargetGrammar, ReadsTheAuthorityAsRfc3986WritesIt) {
  struct Case {
    std::string_view target;
    std::optional<TargetForm> form;
    std::string_view host = {};
    host_type type = host_type::none;
    std::optional<std::string_view> port = {};
    std::optional<std::string_view> userinfo = {};
  };
  constexpr auto kAbsolute = TargetForm::kAbsolute;
  constexpr auto kAuthority = TargetForm::kAuthority;
  const std::vector<Case> cases = {
      {"http://[v1.a:b]:80/p", kAbsolute, "[v1.a:b]", host_type::ipvfuture, "80"},
      {"http://[::ffff:1.2.3.4]/", kAbsolute, "[::ffff:1.2.3.4]", host_type::ipv6},
      {"[::1]:", kAuthority, "[::1]", host_type::ipv6, ""},
      {"http:///p", kAbsolute, "", host_type::name},
      {"http://@h/", kAbsolute, "h", host_type::name, {}, ""},
      {"http://u:p:q@h:1", kAbsolute, "h", host_type::name, "1", "u:p:q"},
      {"http://h%41.test/", kAbsolute, "h%41.test", host_type::name},
      {"http://01.2.3.4/", kAbsolute, "01.2.3.4", host_type::name},
      {"http://1.2.3.256/", kAbsolute, "1.2.3.256", host_type::name},
      {"a+b-c.d://h", kAbsolute, "h", host_type::name},
      {"h:", kAuthority, "h", host_type::name, ""},
      // Only a lower-case 'v' begins a future address; brackets hold an IPv6 address or that.
      {"http://[V1.a]/", std::nullopt},
      {"http://[v1.]/", std::nullopt},
      {"http://[1.2.3.4]/", std::nullopt},
      {"http://[::1%25eth0]/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://u%zz@h/", std::nullopt},
      {"http://a@b@h/", std::nullopt},
      {"http://h%4/", std::nullopt},
      {"http://h:+80/", std::nullopt},
      {"http://h:80:90/", std::nullopt},
      {"1http://h/", std::nullopt},
      {"ht tp://h/", std::nullopt},
      {"*x", std::nullopt},
      {"h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto target = parse_request_target(c.target);
    ASSERT_EQ(target.has_value(), c.form.has_value());
    if (!target) continue;
    EXPECT_EQ(target->form, *c.form);
    EXPECT_EQ(target->authority.host, c.host);
    EXPECT_EQ(target->authority.host_type, c.type);
    EXPECT_EQ(target->authority.port, c.port);
    EXPECT_EQ(target->authority.userinfo, c.userinfo);
  }
}

// What the context records and the logs show: never the query or user information, and the bytes
// RFC 3986 leaves out of a path in their escapes.
TEST(RecordedUri, IsTheUriWithoutQueryOrUserInformation) {
  struct Case {
    std::string_view target;
    std::string_view recorded;
    std::string_view path;
  };
  const std::vector<Case> cases = {
      {"/a|b/{c}?x=|", "/a%7Cb/%7Bc%7D", "/a%7Cb/%7Bc%7D"},
      {"/100%/%41", "/100%25/%41", "/100%25/%41"},
      {"http://@h", "http://h/", "/"},
      {"HTTP://u@[::1]:8/a^?q", "HTTP://[::1]:8/a%5E", "/a%5E"},
      {"*", "*", "*"},
      {"h:443", "/", "/"},
      {"no target", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RecordedUri uri;
    // The storage of a longer URI serves the next.
    uri.assign(parse_request_target("http://a.long.host.example:8080/a/long/path"));
    uri.assign(parse_request_target(c.target));
    EXPECT_EQ(uri.buffer(), c.recorded);
    EXPECT_EQ(uri.encoded_path(), c.path);
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
