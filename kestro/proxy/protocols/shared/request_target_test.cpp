#include "kestro/proxy/protocols/shared/request_target.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::proxy::protocols::shared {
namespace {

using boost::urls::host_type;

struct TargetCase {
  std::string_view target;
  // None: the target is none of the four forms.
  std::optional<TargetForm> form;
  std::string_view scheme = {};
  std::string_view host = {};
  host_type type = host_type::none;
  std::optional<std::string_view> port = {};
  std::optional<std::string_view> userinfo = {};
  std::string_view path = {};
  std::optional<std::string_view> query = {};
};

// The reading of `text`, through a copy whose original is gone: nothing may point into the
// original's parts.
std::optional<RequestTarget> read_through_copy(const std::string& text) {
  std::optional<RequestTarget> target;
  {
    const auto parsed = parse_request_target(text);
    target = parsed;
  }
  return target;
}

// The text a reading was made of, put together from its parts.
std::string written(const RequestTarget& target) {
  if (target.form == TargetForm::kAuthority) return std::string(target.authority.text);
  std::string out;
  if (target.form == TargetForm::kAbsolute) {
    out.append(target.scheme).append("://").append(target.authority.text);
  }
  out.append(target.path);
  if (target.query) out.append("?").append(*target.query);
  return out;
}

TEST(ParseRequestTarget, ReadsEachFormsParts) {
  constexpr auto kOrigin = TargetForm::kOrigin;
  constexpr auto kAbsolute = TargetForm::kAbsolute;
  constexpr auto kAuthority = TargetForm::kAuthority;
  const std::vector<TargetCase> cases = {
      {"/items?x=1#frag", kOrigin, "", "", host_type::none, {}, {}, "/items", "x=1"},
      {"*", TargetForm::kAsterisk, "", "", host_type::none, {}, {}, "*"},
      {"http://api.example:8080/p?q#f",
       kAbsolute,
       "http",
       "api.example",
       host_type::name,
       "8080",
       {},
       "/p",
       "q"},
      {"HTTPS://API.example", kAbsolute, "HTTPS", "API.example", host_type::name},
      {"http://192.0.2.7:81/p", kAbsolute, "http", "192.0.2.7", host_type::ipv4, "81", {}, "/p"},
      {"http://[2001:db8::1]:443/",
       kAbsolute,
       "http",
       "[2001:db8::1]",
       host_type::ipv6,
       "443",
       {},
       "/"},
      {"http://u:pw@a%2Fb.test/a/../b",
       kAbsolute,
       "http",
       "a%2Fb.test",
       host_type::name,
       {},
       "u:pw",
       "/a/../b"},
      {"db.example:5432", kAuthority, "", "db.example", host_type::name, "5432"},
      {"[2001:db8::1]:443", kAuthority, "", "[2001:db8::1]", host_type::ipv6, "443"},
      {"db.example", std::nullopt},
      {"user@db.example:443", std::nullopt},
      {"not a uri", std::nullopt},
      // A host name that begins like an IPv4 address is a name, the port and path are its own.
      {"http://10.0.0.1.nip.io:8080/p?q=1#f",
       kAbsolute,
       "http",
       "10.0.0.1.nip.io",
       host_type::name,
       "8080",
       {},
       "/p",
       "q=1"},
      {"http://1.2.3.4.example.com", kAbsolute, "http", "1.2.3.4.example.com", host_type::name},
      {"HTTP://u@1.2.3.4x:/a//b", kAbsolute, "HTTP", "1.2.3.4x", host_type::name, "", "u", "/a//b"},
      {"ws://1.2.3.4.%41?q", kAbsolute, "ws", "1.2.3.4.%41", host_type::name, {}, {}, "", "q"},
      {"10.0.0.1.nip.io:443", kAuthority, "", "10.0.0.1.nip.io", host_type::name, "443"},
      {"1.2.3.4:443", kAuthority, "", "1.2.3.4", host_type::ipv4, "443"},
      // Text after an address or a port is no part of the path: these are no URI at all.
      {"http://1.2.3.4:80x/", std::nullopt},
      {"http://h.test:1.2.3.4/", std::nullopt},
      {"http://1.2.3.4.a b/", std::nullopt},
      {"u@10.0.0.1.nip.io:443", std::nullopt},
      {"10.0.0.1.nip.io", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string text(c.target);
    const auto target = read_through_copy(text);
    ASSERT_EQ(target.has_value(), c.form.has_value());
    if (!target) continue;
    EXPECT_EQ(target->form, *c.form);
    const std::string_view without_fragment = c.target.substr(0, c.target.find('#'));
    EXPECT_EQ(written(*target), without_fragment);
    if (target->form == kAuthority) {
      EXPECT_EQ(target->authority.text, c.target);
      EXPECT_EQ(target->path, "");
    }
    EXPECT_EQ(target->scheme, c.scheme);
    EXPECT_EQ(target->authority.host, c.host);
    EXPECT_EQ(target->authority.host_type, c.type);
    EXPECT_EQ(target->authority.port, c.port);
    EXPECT_EQ(target->authority.userinfo, c.userinfo);
    EXPECT_EQ(uri_path(*target), c.path);
    EXPECT_EQ(target->query, c.query);
    if (target->form == kAbsolute) {
      // The authority the forwarding and the events use is all between "://" and the path.
      const std::size_t begin = without_fragment.find("://") + 3;
      EXPECT_EQ(
          target->authority.text,
          without_fragment.substr(begin, without_fragment.find_first_of("/?", begin) - begin));
    }
  }
}

// `text` with each "%XX" escape decoded and every other byte as it is.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

TEST(ParseRequestTarget, TakesEveryVisibleByteInAPathOrQueryAsWritten) {
  struct Case {
    std::string_view target;
    std::optional<TargetForm> form;
    std::string_view path = {};
    std::optional<std::string_view> query = {};
    std::string_view host = {};
    std::optional<std::string_view> port = {};
  };
  constexpr auto kOrigin = TargetForm::kOrigin;
  constexpr auto kAbsolute = TargetForm::kAbsolute;
  const std::vector<Case> cases = {
      {"/items?filter[status]=open", kOrigin, "/items", "filter[status]=open"},
      {"/items?fields=a|b", kOrigin, "/items", "fields=a|b"},
      {"/search?q={x}", kOrigin, "/search", "q={x}"},
      {"/x?x=a^b", kOrigin, "/x", "x=a^b"},
      {"/a[1]/b|c", kOrigin, "/a[1]/b|c"},
      {"/q?a=\"b\"&l=<i>&s=\\&t=`t`", kOrigin, "/q", "a=\"b\"&l=<i>&s=\\&t=`t`"},
      // A '%' that begins no escape is a byte like the others; one that does stays an escape.
      {"/100%/%zz?d=50%&e=%4", kOrigin, "/100%/%zz", "d=50%&e=%4"},
      {"/a%7C|b?%5B[", kOrigin, "/a%7C|b", "%5B["},
      {"/p?#{frag}", kOrigin, "/p", ""},
      {"http://api.example:8080/a[1]/b|c?filter[status]=open&fields=a|b#f", kAbsolute, "/a[1]/b|c",
       "filter[status]=open&fields=a|b", "api.example", "8080"},
      {"http://h.test?x={y}", kAbsolute, "", "x={y}", "h.test"},
      {"http://[2001:db8::1]:81/^", kAbsolute, "/^", std::nullopt, "[2001:db8::1]", "81"},
      {"http://10.0.0.1.nip.io:8080/{id}?x=a^b", kAbsolute, "/{id}", "x=a^b", "10.0.0.1.nip.io",
       "8080"},
      // Only the path and query take them: an authority, and bytes no URI holds, are refused.
      {"http://a|b.test/p", std::nullopt},
      {"http://h.test:8{0}/p", std::nullopt},
      {"http://[::1|]/p", std::nullopt},
      {"h|x.test:443", std::nullopt},
      {"/a b", std::nullopt},
      {"/a?b=\x01", std::nullopt},
      {"/a?b=\x7f", std::nullopt},
      {"/caf\xc3\xa9", std::nullopt},
      {"|/p", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string text(c.target);
    const auto target = read_through_copy(text);
    ASSERT_EQ(target.has_value(), c.form.has_value());
    if (!target) continue;
    EXPECT_EQ(target->form, *c.form);
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->query, c.query);
    // The views are the text's own bytes, not a copy's.
    EXPECT_TRUE(target->path.data() >= text.data() &&
                target->path.data() + target->path.size() <= text.data() + text.size());
    EXPECT_EQ(target->authority.host, c.host);
    EXPECT_EQ(target->authority.port, c.port);
    // The path as a URI writes it names the same bytes.
    EXPECT_EQ(decoded(uri_path(*target)), decoded(c.path));
  }
}

TEST(ParseRequestTarget, APathOrQueryOfEveryVisibleByteReadsAsWritten) {
  std::string all;
  for (char c = 0x21; c <= 0x7e; ++c) {
    if (c != '#' && c != '?') all.push_back(c);
  }
  for (const std::string prefix : {"", "http://h.test:1"}) {
    const std::string text = prefix + "/" + all + "?" + all + "?";
    SCOPED_TRACE(text);
    const auto target = parse_request_target(text);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->path, "/" + all);
    EXPECT_EQ(target->query, all + "?");
    EXPECT_EQ(origin_form(*target), "/" + all + "?" + all + "?");
  }
}

TEST(ParsedTarget, KeepsAReadingOfUnwiseBytesWhileTheTextIsItsOwn) {
  ParsedTarget parsed;
  std::string text = "http://10.0.0.1.nip.io:8080/a[1]/b|c?fields=a|b";
  const auto& first = parsed.of(text);
  ASSERT_TRUE(first.has_value());
  text.assign(text.size(), 'x');
  EXPECT_EQ(first->path, "/a[1]/b|c");
  EXPECT_EQ(first->query, "fields=a|b");
  EXPECT_EQ(first->authority.host, "10.0.0.1.nip.io");
  // A second reading of another text replaces the first.
  const auto& second = parsed.of("/{x}?y=^");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path, "/{x}");
  EXPECT_EQ(second->query, "y=^");
}

TEST(OriginForm, IsThePathAndQueryAsWritten) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"http://h.test:1/a[1]/b|c?filter[status]=open&fields=a|b#f",
       "/a[1]/b|c?filter[status]=open&fields=a|b"},
      {"https://u:pw@h.test/a/../b%2F%7c?x=%20&y", "/a/../b%2F%7c?x=%20&y"},
      {"http://h.test?q={x}", "/?q={x}"},
      {"http://h.test", "/"},
      {"http://h.test/p?", "/p?"},
      {"http://1.2.3.4.example.com//x?x=a^b", "//x?x=a^b"},
      {"/q?a=\"<>\"&b=\\&c=`", "/q?a=\"<>\"&b=\\&c=`"},
  };
  for (const auto& [text, origin] : cases) {
    SCOPED_TRACE(text);
    const auto target = parse_request_target(text);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(origin_form(*target), origin);
  }
}

TEST(ExplicitPort, IsADecimalPortOfAtMost65535) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint16_t>>> cases = {
      {"http://h.test/", std::nullopt},
      {"http://h.test:/", std::nullopt},
      {"http://h.test:0/", 0},
      {"http://h.test:65535/", 65535},
      {"http://h.test:65536/", std::nullopt},
      {"h.test:443", 443},
      {"http://1.2.3.4.a:8080/", 8080},
      {"1.2.3.4.a:99999", std::nullopt},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    const auto target = parse_request_target(text);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(explicit_port(target->authority), port);
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
