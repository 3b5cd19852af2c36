// A resolution made to check must fail exactly where and as a resolution of the section fails,
// and ask the control plane the same: the header injector relies on it to fail a header injection
// for any phase's failure without copying the section.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestro/proxy/resolvers/credential_substitution.hpp"
#include "kestro/proxy/resolvers/credentials.hpp"
#include "kestro/testing/proxy/protocols/shared/base_context_support.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"

namespace kestro::proxy::resolvers {
namespace {

using controlplane::Credential;
using directive::AgentProxyDirectiveFiltersInject;
using kestro::testing::run;
using testing::credentials_answer;
using testing::json;
using types::AgentProxyDirectiveFiltersInjectHTTP;
using Kind = AgentProxyDirectiveFiltersInject::Kind;
using Outcome = CredentialResolution::Outcome;

// The checks and the header writer agree with the resolvers on every value: the same error, or
// success and (for headers) the same text, whatever the buffer held before.
TEST(CredentialSubstitutionCheck, ChecksAndWritesWhatTheResolversResolve) {
  struct Case {
    const char* value;
    std::vector<Credential> credentials;
  };
  const std::vector<Case> cases{
      {"Bearer $T", {{"T", "secret"}}},
      {"$A-$B-$A", {{"B", "b"}, {"A", "a"}, {"A", "second"}}},
      {"no reference", {}},
      {"$ alone and $$T", {{"T", "t"}}},
      {"$T", {{"T", "a $U that is never read again"}, {"U", "u"}}},
      {"x-$MISSING", {{"T", "t"}}},
      {"$T", {{"T", std::nullopt}}},
      {"$T\xc3\xa9", {{"T\xc3\xa9", "unicode name"}}},
      {"", {}},
  };
  std::string out = "what an earlier request's value left, longer than any value here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<types::HeaderFilter> headers{{"h", c.value}};
    std::vector<types::QueryParamFilter> params{{"q", c.value}};
    std::vector<types::BodyFilter> body{{c.value}};
    const auto checked_headers = check_header_filter_variables(headers, c.credentials);
    const auto checked_params = check_query_param_filter_variables(params, c.credentials);
    const auto checked_body = check_body_filter_variables(body, c.credentials);
    const auto written = write_resolved_header_value(c.value, c.credentials, out);
    const auto resolved_headers = resolve_header_filter_variables(headers, c.credentials);
    EXPECT_EQ(checked_headers, resolved_headers);
    EXPECT_EQ(written, resolved_headers);
    EXPECT_EQ(checked_params, resolve_query_param_filter_variables(params, c.credentials));
    EXPECT_EQ(checked_body, resolve_body_filter_variables(body, c.credentials));
    if (resolved_headers) {
      EXPECT_EQ(out, headers[0].field_value);
    }
  }
}

class CredentialCheck : public testing::CredentialResolutionTest {
 protected:
  // The outcome's error, if any, of a resolution run as the steps run it: the plain part, then
  // the waiting part.
  static std::optional<std::string> error_of(CredentialResolution& resolution, Outcome outcome) {
    if (outcome == Outcome::kChecked) {
      auto done = resolution.run_check();
      if (!done) done = run(resolution.finish_check());
      return *done ? std::nullopt : std::optional(done->error().message);
    }
    auto done = resolution.run();
    if (!done) done = run(resolution.finish());
    return *done ? std::nullopt : std::optional(done->error().message);
  }

  assessment::Assessments assessments_ = testing::sample_assessments(std::string(kToken));
};

// Every phase's failure fails the check with the resolution's error, after the same calls; a
// check that succeeds keeps the header filters' credentials, cold and warm, and a warm one is a
// plain call that asks nothing.
TEST_F(CredentialCheck, FailsWhereTheResolutionFailsAndKeepsTheHeaderCredentials) {
  const auto one = [](std::string name, std::string value) {
    return credentials_answer(json::array({{{"name", name}, {"value", value}}}), "300");
  };
  struct Case {
    const char* name;
    std::vector<testing::Answer> answers;
    // Part of the error; none: every phase resolves.
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"every phase resolves", {one("H", "h"), one("Q", "q"), one("B", "b")}, std::nullopt},
      {"the header phase fails", {one("X", "x")}, "header filter variable: H"},
      {"the query phase fails", {one("H", "h"), one("X", "x")}, "query param filter variable: Q"},
      {"the body phase fails",
       {one("H", "h"), one("Q", "q"), credentials_answer(json::array(), "300")},
       "received 0"},
  };
  AgentProxyDirectiveFiltersInjectHTTP http;
  http.header_filters = {{"Authorization", "Bearer $H"}};
  http.query_param_filters = {{"q", "$Q"}};
  http.body_filters = {{"$B"}};
  const AgentProxyDirectiveFiltersInject inject{Kind::kHttp, http};
  const controlplane::CollectedHttpDataList data;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> errors[2];
    std::size_t calls[2] = {0, 0};
    const Outcome outcomes[2] = {Outcome::kResolvedSection, Outcome::kChecked};
    for (int i = 0; i < 2; ++i) {
      // A directive of its own: nothing is cached for it yet.
      mutable_directive(context_.directive).id = "dir-check-" + std::to_string(++round);
      for (const auto& answer : c.answers) fake_.answer("GetCredentials", answer);
      const std::size_t before = credential_calls();
      CredentialResolution resolution(context_, request_, assessments_, client_.get(), cache_, data,
                                      inject, services_, outcomes[i]);
      errors[i] = error_of(resolution, outcomes[i]);
      calls[i] = credential_calls() - before;
      if (outcomes[i] == Outcome::kChecked && !errors[i]) {
        ASSERT_NE(resolution.header_credentials(), nullptr);
        EXPECT_EQ(*resolution.header_credentials(), (std::vector<Credential>{{"H", "h"}}));
      }
    }
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_EQ(calls[1], calls[0]);
    EXPECT_EQ(calls[1], c.answers.size());
    ASSERT_EQ(errors[1].has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_NE(errors[1]->find(*c.error), std::string::npos) << *errors[1];
      continue;
    }
    // Warm: the cache holds every phase of the last directive.
    const std::size_t before = credential_calls();
    CredentialResolution warm(context_, request_, assessments_, client_.get(), cache_, data, inject,
                              services_, Outcome::kChecked);
    const auto done = warm.run_check();
    ASSERT_TRUE(done.has_value()) << "a warm check does not wait";
    EXPECT_TRUE(*done);
    ASSERT_NE(warm.header_credentials(), nullptr);
    EXPECT_EQ(*warm.header_credentials(), (std::vector<Credential>{{"H", "h"}}));
    EXPECT_EQ(credential_calls(), before);
  }
}

}  // namespace
}  // namespace kestro::proxy::resolvers
