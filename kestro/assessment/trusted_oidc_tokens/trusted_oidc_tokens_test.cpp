#include <gtest/gtest.h>

#include "kestro/assessment/trusted_oidc_tokens/github.hpp"
#include "kestro/assessment/trusted_oidc_tokens/google_cloud_platform.hpp"
#include "kestro/assessment/trusted_oidc_tokens/terraform_cloud.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::assessment::trusted_oidc_tokens {
namespace {

using testing::ScriptedReply;

using testing::run;

constexpr std::string_view kAudience = "https://tenant.id.example.com";
constexpr std::string_view kEncodedAudience = "https%3A%2F%2Ftenant.id.example.com";

// The exchanges GCP and GitHub share: the audience query, the status rule and the body.
TEST(OidcTokenRequests, GcpQueryHeaderAndStatusRule) {
  testing::TestHttpServer server;
  struct Case {
    ScriptedReply reply;
    std::optional<std::string> token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {ScriptedReply::text(200, "eyJ.token\n"), "eyJ.token\n", ""},
      {ScriptedReply::text(200, ""), "", ""},
      {ScriptedReply::text(201, "t"), std::nullopt,
       "Failed to obtain OIDC token. HTTP response status: 201 Created"},
      {ScriptedReply::text(404, "t"), std::nullopt,
       "Failed to obtain OIDC token. HTTP response status: 404 Not Found"},
      {ScriptedReply::text(599, "t"), std::nullopt,
       "Failed to obtain OIDC token. HTTP response status: 599 <unknown status code>"},
      // The status is checked before the body's encoding.
      {ScriptedReply::text(500, "\xff\xfe"), std::nullopt,
       "Failed to obtain OIDC token. HTTP response status: 500 Internal Server Error"},
      {ScriptedReply::text(200, "\xff\xfe"), std::nullopt, "the identity token is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    server.enqueue(c.reply);
    auto token = run(google_cloud_platform::fetch_gcp_identity_token(
        server.url("/computeMetadata/v1/identity?format=full"), std::string(kAudience)));
    if (c.token) {
      ASSERT_TRUE(token.has_value()) << token.error().message();
      EXPECT_EQ(*token, *c.token);
    } else {
      EXPECT_EQ(token.error().message(), c.error);
    }
  }
  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target,
            "/computeMetadata/v1/identity?format=full&audience=" + std::string(kEncodedAudience));
  EXPECT_EQ(request.headers.get("metadata-flavor"), "Google");
  EXPECT_TRUE(request.body.empty());

  EXPECT_EQ(google_cloud_platform::gcp_identity_token_url(std::nullopt),
            "http://metadata.google.internal/computeMetadata/v1/instance/service-accounts/default/"
            "identity");
  auto unsendable = run(google_cloud_platform::fetch_gcp_identity_token("not a url", "a"));
  EXPECT_EQ(unsendable.error().message().rfind("Invalid OIDC client credentials request: ", 0), 0u);
  auto refused = run(google_cloud_platform::fetch_gcp_identity_token("http://127.0.0.1:1/", "a"));
  EXPECT_EQ(refused.error().message().rfind("Invalid OIDC client credentials request: ", 0), 0u);
}

TEST(GithubActionsToken, FetchesWithTheRunnersRequestToken) {
  testing::TestHttpServer server;
  server.enqueue(ScriptedReply::text(200, R"({"count":1,"value":"gh.jwt.sig"})"));
  const directive::EnvironmentSnapshot environment{
      {"ACTIONS_ID_TOKEN_REQUEST_URL", server.url("/token?api-version=2.0")},
      {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "req\ttoken"}};
  auto token = run(github::fetch_github_actions_token(environment, std::string(kAudience)));
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "gh.jwt.sig");
  const auto request = server.requests().front();
  EXPECT_EQ(request.target, "/token?api-version=2.0&audience=" + std::string(kEncodedAudience));
  EXPECT_EQ(request.headers.get("authorization"), "Bearer req\ttoken");

  server.enqueue(ScriptedReply::text(201, R"({"value":"v"})"));
  EXPECT_EQ(run(github::fetch_github_actions_token(environment, "a")).error().message(),
            "Failed to obtain OIDC token. HTTP response status: 201 Created");
}

TEST(GithubActionsToken, RequestFailsBeforeTheNetwork) {
  const std::string url = "http://127.0.0.1:1/";
  struct Case {
    directive::EnvironmentSnapshot environment;
    std::string error;
  };
  const Case cases[] = {
      {{{"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t"}},
       "Could not read environment variable: ACTIONS_ID_TOKEN_REQUEST_URL"},
      {{{"actions_id_token_request_url", url}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t"}},
       "Could not read environment variable: ACTIONS_ID_TOKEN_REQUEST_URL"},
      {{{"ACTIONS_ID_TOKEN_REQUEST_URL", url}},
       "Could not read environment variable: ACTIONS_ID_TOKEN_REQUEST_TOKEN"},
      {{{"ACTIONS_ID_TOKEN_REQUEST_URL", url}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "\xff"}},
       "Could not read environment variable: ACTIONS_ID_TOKEN_REQUEST_TOKEN"},
      {{{"ACTIONS_ID_TOKEN_REQUEST_URL", url}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "a\nb"}},
       "failed to parse header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(github::github_actions_token_request(c.environment).error().message(), c.error);
  }
}

TEST(GithubActionsToken, ResponseParsing) {
  struct Case {
    std::string body;
    std::string result;
    bool ok;
  };
  const Case cases[] = {
      {R"( {"value":"v","other":[1]} )", "v", true},
      {R"({"value":"a","value":"b"})", "duplicate field `value`", false},
      {"{}", "missing field `value`", false},
      {R"({"value":"v"} x)", "trailing characters", false},
      {R"(["v"])", "invalid type", false},
      {R"({"value":1})", "invalid type", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto value = github::github_actions_token_parse(c.body);
    ASSERT_EQ(value.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*value, c.result);
    } else {
      EXPECT_EQ(value.error().message().rfind("Unable to parse GitHub token response as JSON: ", 0),
                0u);
      EXPECT_NE(value.error().message().find(c.result), std::string::npos)
          << value.error().message();
    }
  }
}

// An unsigned token with the given claims JSON.
std::string token_with(std::string_view claims, std::string_view header = R"({"alg":"RS256"})") {
  return core::base64url_encode(header) + "." + core::base64url_encode(claims) + ".c2lnbmF0dXJl";
}

std::string claims(std::string_view aud, std::int64_t exp) {
  return R"({"iss":"tfc","aud":")" + std::string(aud) + R"(","exp":)" + std::to_string(exp) + "}";
}

class TerraformCloud : public ::testing::Test {
 protected:
  core::Result<std::string> check(const directive::EnvironmentSnapshot& environment) {
    return terraform_cloud::terraform_cloud_token_check(environment, kAudience, clock_);
  }
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch())
        .count();
  }
  std::string wanted(std::int64_t exp_offset = 3600) const {
    return token_with(claims(kAudience, now() + exp_offset));
  }
  static std::string none_found(std::string_view observed) {
    return "None of the Terraform Cloud environment variables contain an Kestro-compatible OIDC "
           "token. Required audience is " +
           std::string(kAudience) + " while the observed audiences were: " + std::string(observed);
  }

  core::ManualClock clock_;
  testing::LogCapture logs_;
};

TEST_F(TerraformCloud, PicksTheFirstMatchingVariableInNameOrder) {
  const std::string other = token_with(claims("https://other", now() + 60));
  EXPECT_EQ(check({{"TFC_WORKLOAD_IDENTITY_TOKEN", other},
                   {"TFC_WORKLOAD_IDENTITY_TOKEN_KESTRO", wanted()}})
                .value(),
            wanted());
  const std::string second = token_with(claims(kAudience, now() + 10));
  EXPECT_EQ(
      check({{"TFC_WORKLOAD_IDENTITY_TOKEN_B", second}, {"TFC_WORKLOAD_IDENTITY_TOKEN", wanted()}})
          .value(),
      wanted());
  // A wrong signature does not matter: it is not examined.
  const std::string resigned = wanted().substr(0, wanted().rfind('.')) + ".AAAA";
  EXPECT_EQ(check({{"TFC_WORKLOAD_IDENTITY_TOKEN", resigned}}).value(), resigned);
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(TerraformCloud, ExpiryLeewayIsSixtySeconds) {
  EXPECT_EQ(check({{"TFC_WORKLOAD_IDENTITY_TOKEN", wanted(-60)}}).value(), wanted(-60));
  auto expired = check({{"TFC_WORKLOAD_IDENTITY_TOKEN", wanted(-61)}});
  EXPECT_EQ(expired.error().message(), none_found(""));
  const auto warnings =
      logs_.records_for("kestro_assessment::trusted_oidc_tokens::terraform_cloud");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].message.rfind(
                "Could not decode the OIDC token stored in TFC_WORKLOAD_IDENTITY_TOKEN: ", 0),
            0u);
}

TEST_F(TerraformCloud, ReportsTheObservedAudiences) {
  EXPECT_EQ(check({}).error().message(), none_found(""));
  // Names that do not match are ignored silently.
  EXPECT_EQ(check({{"TFC_WORKLOAD_IDENTITY_TOKEN_", wanted()},
                   {"TFC_WORKLOAD_IDENTITY_TOKENX", wanted()},
                   {"tfc_workload_identity_token", wanted()},
                   {"TFC_WORKLOAD_IDENTITY_TOKEN_\nX", wanted()}})
                .error()
                .message(),
            none_found(""));
  EXPECT_TRUE(logs_.records().empty());

  const std::int64_t exp = now() + 600;
  auto failed = check({
      {"TFC_WORKLOAD_IDENTITY_TOKEN", token_with(claims("A", exp))},
      {"TFC_WORKLOAD_IDENTITY_TOKEN_1", token_with(claims("B", exp))},
      {"TFC_WORKLOAD_IDENTITY_TOKEN_2", token_with(claims("A", exp))},
      {"TFC_WORKLOAD_IDENTITY_TOKEN_3", token_with(claims(std::string(kAudience) + "/", exp))},
      {"TFC_WORKLOAD_IDENTITY_TOKEN_4", token_with(claims("HTTPS://TENANT.ID.EXAMPLE.COM", exp))},
      {"TFC_WORKLOAD_IDENTITY_TOKEN_5", "notatoken"},
  });
  EXPECT_EQ(failed.error().message(),
            none_found("A, B, A, " + std::string(kAudience) + "/, HTTPS://TENANT.ID.EXAMPLE.COM"));
  const auto warnings = logs_.records();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message.rfind(
                "Could not decode the OIDC token stored in TFC_WORKLOAD_IDENTITY_TOKEN_5: ", 0),
            0u);
}

TEST_F(TerraformCloud, UndecodableTokens) {
  const std::int64_t exp = now() + 600;
  const std::string cases[] = {
      "a.b",
      "a.b.c.d",
      token_with(R"({"aud":[")" + std::string(kAudience) + R"("],"exp":)" + std::to_string(exp) +
                 "}"),
      token_with(R"({"aud":"x","exp":1.5})"),
      token_with(R"({"aud":"x","exp":9223372036854775808})"),
      token_with(R"({"aud":"x"})"),
      token_with(R"({"aud":"x","aud":"y","exp":1})"),
      token_with(claims(kAudience, exp), R"({"alg":"none"})"),
      token_with(claims(kAudience, exp), R"({"typ":"JWT"})"),
      core::base64url_encode(R"({"alg":"RS256"})") + "=." +
          core::base64url_encode(claims(kAudience, exp)) + ".sig",
  };
  for (const auto& token : cases) {
    SCOPED_TRACE(token);
    logs_.clear();
    EXPECT_FALSE(check({{"TFC_WORKLOAD_IDENTITY_TOKEN", token}}).has_value());
    ASSERT_EQ(logs_.records().size(), 1u);
    // The claims never appear in the warning.
    EXPECT_EQ(logs_.records()[0].message.find(std::string(kAudience)), std::string::npos);
  }
  EXPECT_EQ(terraform_cloud::read_terraform_cloud_oidc_claims(
                R"({"sub":"s","aud":"a","exp":-5,"nbf":{}})")
                .value(),
            (terraform_cloud::TerraformCloudOidcClaims{"a", -5}));
  EXPECT_NE(terraform_cloud::read_terraform_cloud_oidc_claims(R"({"aud":"a"})")
                .error()
                .message()
                .find("missing field `exp`"),
            std::string::npos);
}

}  // namespace
}  // namespace kestro::assessment::trusted_oidc_tokens
