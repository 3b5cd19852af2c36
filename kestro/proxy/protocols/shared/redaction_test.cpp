#include "kestro/proxy/protocols/shared/redaction.hpp"

#include <gtest/gtest.h>

#include "kestro/testing/proxy/protocols/shared/redacted_headers.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

struct RequestCase {
  std::string_view name;
  bool redacted;
};

class RequestRedaction : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestRedaction, ReplacesOnlyTheValueOfListedNames) {
  const auto& c = GetParam();
  const std::string value = "Bearer s3cr3t";
  const std::string expected_value = c.redacted ? std::string(kRedactedValue) : value;

  const auto entry = redact_request_header(HeaderEntry{std::string(c.name), value});
  EXPECT_EQ(entry, (HeaderEntry{std::string(c.name), expected_value})) << c.name;
  // The form that reads a header the caller keeps gives the same entry.
  EXPECT_EQ(redact_request_header(c.name, value), entry) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestRedaction,
    ::testing::Values(RequestCase{"authorization", true}, RequestCase{"Authorization", true},
                      RequestCase{"AUTHORIZATION", true}, RequestCase{"cookie", true},
                      RequestCase{"Cookie", true}, RequestCase{"x-amz-security-token", true},
                      RequestCase{"X-Vault-Token", true},
                      // A client's credentials for the proxy itself are redacted as well.
                      RequestCase{"proxy-authorization", true},
                      RequestCase{"Proxy-Authorization", true},
                      // Unicode lower-casing: KELVIN SIGN lower-cases to "k".
                      RequestCase{"COO\xE2\x84\xAAIE", true},
                      RequestCase{"x-vault-to\xE2\x84\xAA"
                                  "en",
                                  true},
                      // U+0130 lower-cases to "i" under the simple mapping.
                      RequestCase{"AUTHOR\xC4\xB0ZATION", true},
                      // Neither character stands for another letter, nor does a cut-off one.
                      RequestCase{"\xE2\x84\xAAookie", false}, RequestCase{"coo\xE2\x84", false},
                      RequestCase{"set-cookie", false}, RequestCase{"x-api-key", false},
                      RequestCase{"authorization2", false}, RequestCase{"authorizatio", false},
                      RequestCase{"cookie ", false}, RequestCase{"", false},
                      RequestCase{"c\xC3\xB6okie", false}));

TEST(ResponseRedaction, RedactsEverySetCookieAndKeepsOrderAndNames) {
  const HeaderList response{{"content-type", "text/plain"},
                            {"Set-Cookie", "session=abc"},
                            {"authorization", "Bearer kept"},
                            {"SET-COOKIE", "other=def"},
                            {"set-cookie", ""}};
  EXPECT_EQ(redact_response_headers(response),
            (HeaderList{{"content-type", "text/plain"},
                        {"Set-Cookie", std::string(kRedactedValue)},
                        {"authorization", "Bearer kept"},
                        {"SET-COOKIE", std::string(kRedactedValue)},
                        {"set-cookie", std::string(kRedactedValue)}}));
}

TEST(RedactHeaders, UsesTheGivenList) {
  const std::array<std::string_view, 1> names{"x-secret"};
  EXPECT_EQ(redact_headers({"X-Secret", "v"}, names), (HeaderEntry{"X-Secret", "***REDACTED***"}));
  EXPECT_EQ(redact_headers({"authorization", "v"}, names), (HeaderEntry{"authorization", "v"}));
  EXPECT_EQ(redact_headers({"x-secret", "v"}, {}), (HeaderEntry{"x-secret", "v"}));
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
