#include <gtest/gtest.h>

#include <string>

#include "kestro/proxy/resolvers/directive.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"

namespace kestro::proxy::resolvers {
namespace {

// Host names match in any letter case; only the ASCII letters fold, as in the classic locale:
// neither the bytes of other characters nor the punctuation that sits 0x20 from a letter.
TEST(CheckDirectiveHostMatch, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string directive_host;
    std::string requested_host;
    bool matches;
  };
  const Case cases[] = {
      {"api.example.com", "api.example.com", true},
      {"API.Example.COM", "api.example.com", true},
      {"api-1.example.com", "API-1.EXAMPLE.COM", true},
      {"xn--bcher-kva.example", "XN--BCHER-KVA.EXAMPLE", true},
      {"api.example.com", "api.example.co", false},
      {"api.example.com", "api.example.com.", false},
      {"a", "", false},
      {"b\xc3\x9c"
       "cher.example",
       "b\xc3\xbc"
       "cher.example",
       false},
      {"b\xc3\xbc"
       "cher.example",
       "B\xc3\xbc"
       "CHER.example",
       true},
      {"a@b", "a`b", false},
      {"a[b", "a{b", false},
      {"a^b", "a~b", false},
      {"1.2.3.4", "1.2.3.4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive_host + " / " + c.requested_host);
    auto directive =
        directive::AgentProxyDirective::from_json_value(testing::directive_for(c.directive_host));
    ASSERT_TRUE(directive) << directive.error().message();
    const auto request = testing::request_for(c.requested_host, "10.0.0.5", 1);
    const auto matched = check_directive_host_match(*directive, request);
    EXPECT_EQ(matched.has_value(), c.matches);
    if (!matched) {
      EXPECT_EQ(matched.error(), "Directive host '" + c.directive_host +
                                     "' does not match the original host '" + c.requested_host +
                                     "'");
    }
  }
}

}  // namespace
}  // namespace kestro::proxy::resolvers
