#include "kestro/aws/canonical.hpp"

#include <gtest/gtest.h>

namespace kestro::aws {
namespace {

TEST(SplitRequestTarget, SplitsOriginAndAbsoluteForms) {
  struct Case {
    std::string_view text;
    std::string_view scheme, host;
    std::optional<std::string_view> port;
    std::string_view path;
    std::optional<std::string_view> query;
  };
  const Case cases[] = {
      {"/", "", "", std::nullopt, "/", std::nullopt},
      {"/a/b?x=1&y", "", "", std::nullopt, "/a/b", "x=1&y"},
      {"/a?", "", "", std::nullopt, "/a", ""},
      {"/a#frag?x", "", "", std::nullopt, "/a", std::nullopt},
      {"https://sts.us-east-1.amazonaws.com/", "https", "sts.us-east-1.amazonaws.com", std::nullopt,
       "/", std::nullopt},
      {"http://user:pw@example.com:8080/p?q", "http", "example.com", "8080", "/p", "q"},
      {"http://example.com?q=1", "http", "example.com", std::nullopt, "", "q=1"},
      {"http://example.com:", "http", "example.com", std::nullopt, "", std::nullopt},
      {"http://[::1]:9000/x", "http", "[::1]", "9000", "/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parts = split_request_target(c.text);
    ASSERT_TRUE(parts.has_value()) << parts.error().message();
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->query, c.query);
  }
}

TEST(SplitRequestTarget, RefusesMalformedTargets) {
  const std::string_view cases[] = {
      "",
      "example.com:443",  // authority form
      "*",                // asterisk form
      "relative/path",
      "1http://example.com/",
      "http:///path",  // no host
      "http://exa mple.com/",
      "http://example.com:99999/",
      "http://example.com:8o/",
      "http://[::1/",
      "http://[::1]x/",
      std::string_view("/a\r\nx-injected: 1", 17),
      std::string_view("/a\0b", 4),
      "/a\x7f",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(split_request_target(text).has_value());
  }
}

TEST(NormalizeUriPath, RemovesDotSegmentsAndRepeatedSlashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a//b//", "/a/b/"},
      {"/./a/.", "/a/"},
      {"/a/b/../c", "/a/c"},
      {"/a/..", "/"},
      {"/../../a", "/a"},
      {"/a/b/..", "/a/"},
      {"/a.b/c..d", "/a.b/c..d"},
      {"/%2E%2E/a", "/%2E%2E/a"},  // encoded dots are data, not segments
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalize_uri_path(in), out) << in;
  }
}

TEST(UriEncode, KeepsOnlyUnreservedAndOptionallySlash) {
  EXPECT_EQ(uri_encode("AZaz09-_.~", false), "AZaz09-_.~");
  EXPECT_EQ(uri_encode("a b/c+d%e", false), "a%20b%2Fc%2Bd%25e");
  EXPECT_EQ(uri_encode("a b/c", true), "a%20b/c");
  EXPECT_EQ(uri_encode("\xe1\x88\xb4", false), "%E1%88%B4");
}

TEST(CanonicalQueryParams, DecodesThenEncodesEachNameAndValue) {
  using Params = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(canonical_query_params(""), Params{});
  EXPECT_EQ(canonical_query_params("&&a=1&&"), (Params{{"a", "1"}}));
  EXPECT_EQ(canonical_query_params("flag&x="), (Params{{"flag", ""}, {"x", ""}}));
  EXPECT_EQ(canonical_query_params("a=b=c"), (Params{{"a", "b%3Dc"}}));
  // Form encoding: "+" is a space; an existing escape is not escaped twice; a stray "%" is data.
  EXPECT_EQ(canonical_query_params("k+1=v+w&%e1%88%b4=%2F&p=100%&q=%zz"),
            (Params{{"k%201", "v%20w"}, {"%E1%88%B4", "%2F"}, {"p", "100%25"}, {"q", "%25zz"}}));
}

TEST(CanonicalHeaderValue, TrimsAndCollapsesWhiteSpace) {
  EXPECT_EQ(canonical_header_value("  a   b \t c  "), "a b c");
  EXPECT_EQ(canonical_header_value("value1\n  value2\r\n\tvalue3"), "value1 value2 value3");
  EXPECT_EQ(canonical_header_value(" \t "), "");
  EXPECT_EQ(canonical_header_value("\"a   b\""), "\"a b\"");
}

}  // namespace
}  // namespace kestro::aws
