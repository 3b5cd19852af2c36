#include "kestro/cli/authentication.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kestro/core/encoding.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"

namespace kestro::cli {
namespace {

using core::log::Level;
using kestro::testing::CapturedRecord;

constexpr std::string_view kTarget = "kestro_agent_cli::subcmd::credentials_get";

TEST(LogIdToken, HeaderAndPayloadNeverTheSignature) {
  kestro::testing::LogCapture logs;
  const std::string header = core::base64url_encode(std::string_view(R"({"alg":"RS256"})"));
  const std::string payload = core::base64url_encode(std::string_view("{\"sub\":\"\xff\"}"));
  log_id_token(header + "." + payload + ".c2lnbmF0dXJl");
  EXPECT_EQ(
      logs.records_for(kTarget),
      (std::vector<CapturedRecord>{
          {Level::Debug, std::string(kTarget), R"(ID token header: {"alg":"RS256"})"},
          {Level::Debug, std::string(kTarget), "ID token payload: {\"sub\":\"\xef\xbf\xbd\"}"}}));

  logs.clear();
  log_id_token(header);
  EXPECT_EQ(logs.records_for(kTarget).size(), 1u);
  logs.clear();
  log_id_token("e30=." + payload);  // padding does not decode; the payload still does
  ASSERT_EQ(logs.records_for(kTarget).size(), 1u);
  EXPECT_TRUE(logs.records_for(kTarget).front().message.starts_with("ID token payload: "));
  logs.clear();
  log_id_token("!!!.???");
  EXPECT_TRUE(logs.records_for(kTarget).empty());
}

TEST(ObtainIdentityToken, LogsAGivenTokenOnlyWhenAsked) {
  kestro::testing::LogCapture logs;
  auto client_id = types::parse_client_id("kestro:s:t:identity:gcp_idtoken:u");
  ASSERT_TRUE(client_id);
  auto sources = platform_token_sources();
  const std::string token = core::base64url_encode(std::string_view("{}")) + ".e30.sig";
  for (bool log_token : {false, true}) {
    boost::asio::io_context io;
    auto obtained = core::run_task(
        io, obtain_identity_token(*client_id, token, "https://t.id.d", {}, log_token, *sources));
    ASSERT_TRUE(obtained);
    EXPECT_EQ(*obtained, (IdentityToken{token, IdentityTokenKind::kGcp}));
    EXPECT_EQ(logs.records_for(kTarget).size(), log_token ? 2u : 0u);
  }
}

TEST(Attestation, IdentityTypeKeyThenVersion) {
  EXPECT_EQ(attestation_json({"tok\"en", IdentityTokenKind::kGithub}),
            R"({"github":{"identityToken":"tok\"en"},"version":"1.0.0"})");
  EXPECT_EQ(attestation_json({"t", IdentityTokenKind::kTerraform}),
            R"({"terraform":{"identityToken":"t"},"version":"1.0.0"})");
  EXPECT_EQ(attestation_json({"t", IdentityTokenKind::kGcp}),
            R"({"gcp":{"identityToken":"t"},"version":"1.0.0"})");
  EXPECT_EQ(attestation_json({"t", IdentityTokenKind::kGitlab}),
            R"({"gitlab":{"identityToken":"t"},"version":"1.0.0"})");
}

TEST(TokenClientHeaders, OrderAndResourceSetCheck) {
  auto headers = token_client_headers("rs\tok");
  ASSERT_TRUE(headers);
  std::vector<std::string> names;
  for (const auto& [name, value] : *headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "user-agent", "x-kestro-agentproxy",
                                             "accept", "x-kestro-resourceset"}));
  EXPECT_EQ(headers->get("content-type"), "application/x-www-form-urlencoded;charset=UTF-8");
  EXPECT_FALSE(token_client_headers(std::nullopt)->contains("x-kestro-resourceset"));
  for (const std::string& bad : std::vector<std::string>{"a\nb", std::string("a\0b", 3), "a\x7f"}) {
    EXPECT_EQ(token_client_headers(bad).error().failure_line(),
              "Invalid resource set: failed to parse header value");
  }
}

TEST(PlatformTokenSources, GithubActionsOverLoopback) {
  kestro::testing::TestHttpServer server;
  server.on("/token",
            kestro::testing::ScriptedReply::text(200, R"({"value":"gh-jwt"})", "application/json"));
  directive::EnvironmentSnapshot environment = {
      {"ACTIONS_ID_TOKEN_REQUEST_URL", "https://actions.example.test/token?api-version=2.0"},
      {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "request-secret"}};
  std::vector<std::string> asked;
  auto sources = platform_token_sources([&](std::string_view url) {
    asked.emplace_back(url);
    return server.url("/token?api-version=2.0");
  });
  boost::asio::io_context io;
  auto token = core::run_task(io, sources->github_actions_token(environment, "https://t.id.d"));
  ASSERT_TRUE(token) << token.error().failure_line();
  EXPECT_EQ(*token, "gh-jwt");
  EXPECT_EQ(asked, std::vector<std::string>{"https://actions.example.test/token?api-version=2.0"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().front().target,
            "/token?api-version=2.0&audience=https%3A%2F%2Ft.id.d");
  EXPECT_EQ(server.requests().front().headers.get("authorization"), "Bearer request-secret");
}

}  // namespace
}  // namespace kestro::cli
