#include "kestro/proxy/protocols/http/http_headers/http_headers.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string_view>

namespace kestro::proxy::protocols::http::http_headers {
namespace {

struct UriCase {
  std::string_view uri;
  std::string_view expected;
};

class UriWithoutQuery : public ::testing::TestWithParam<UriCase> {};

TEST_P(UriWithoutQuery, KeepsSchemeAuthorityAndPath) {
  const auto& c = GetParam();
  const auto parsed = boost::urls::parse_uri_reference(c.uri);
  ASSERT_TRUE(parsed.has_value()) << c.uri;
  EXPECT_EQ(uri_without_query(*parsed).buffer(), c.expected) << c.uri;
}

INSTANTIATE_TEST_SUITE_P(Cases, UriWithoutQuery,
                         ::testing::Values(
                             // The port is kept as written, even the scheme's default.
                             UriCase{"http://h:80/a/b?token=x", "http://h:80/a/b"},
                             UriCase{"http://h:80?token=x", "http://h:80/"},
                             UriCase{"http://h", "http://h/"},
                             UriCase{"https://user@Example.COM:8443/A/./b/../c?q#frag",
                                     "https://user@Example.COM:8443/A/./b/../c"},
                             UriCase{"http://[::1]:8080/p%20q?x=1", "http://[::1]:8080/p%20q"},
                             UriCase{"/a/b?token=x", "/a/b"}, UriCase{"/", "/"},
                             UriCase{"?x=1", "/"}, UriCase{"/a?", "/a"}));

TEST(UriWithoutQuery, KeepsAnOriginFormPathThatBeginsWithTwoSlashes) {
  // In a request target "//x/y" is a path, not an authority.
  const auto target = boost::urls::parse_origin_form("//x/y?token=secret");
  ASSERT_TRUE(target.has_value());
  const auto uri = uri_without_query(*target);
  EXPECT_FALSE(uri.has_authority());
  EXPECT_EQ(uri.encoded_path(), "//x/y");
  EXPECT_FALSE(uri.has_query());
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::http_headers
