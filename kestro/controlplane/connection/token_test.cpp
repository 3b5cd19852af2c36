#include "kestro/controlplane/connection/token.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestro::controlplane::connection {
namespace {

using namespace std::chrono_literals;

std::string token_failure(std::string_view text) {
  auto token = parse_unvalidated_token_json(text);
  return token ? "<ok>" : token.error().message();
}

TEST(UnvalidatedTokenJson, ReadsTheRecordAndItsFailures) {
  UnvalidatedToken expected("a", "Bearer", 300);
  EXPECT_EQ(
      parse_unvalidated_token_json(R"({"accessToken":"a","tokenType":"Bearer","expiresIn":300})"),
      expected);
  EXPECT_EQ(parse_unvalidated_token_json(
                R"({"updatedAt":null,"expiresIn":300,"tokenType":"Bearer","accessToken":"a"})"),
            expected);
  EXPECT_EQ(
      parse_unvalidated_token_json(
          R"({"accessToken":"a","tokenType":"t","expiresIn":-1,"updatedAt":-9223372036854775808,"scope":["x"]})"),
      UnvalidatedToken("a", "t", -1, std::numeric_limits<std::int64_t>::min()));

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"accessToken":"a","tokenType":"t","expiresIn":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 48"},
      {R"({"accessToken":"a","tokenType":"t","expiresIn":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48"},
      {R"({"accessToken":"a","tokenType":"t","expiresIn":"300"})",
       "invalid type: string \"300\", expected i64 at line 1 column 48"},
      {R"({"expiresIn":1})", "missing field `accessToken` at line 1 column 15"},
      {R"({"accessToken":"a","expiresIn":1})", "missing field `tokenType` at line 1 column 33"},
      {R"({"accessToken":"a","accessToken":"b","tokenType":"t","expiresIn":1})",
       "duplicate field `accessToken` at line 1 column 20"},
      {R"({"accessToken":"a","tokenType":"t","expiresIn":1} x)",
       "trailing characters at line 1 column 51"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(token_failure(c.text), c.error);
  }
}

TEST(AgentControllerTokenResponseJson, TokenMayBeAbsentOrNull) {
  EXPECT_EQ(parse_agent_controller_token_response("{}"), AgentControllerTokenResponse{});
  EXPECT_EQ(parse_agent_controller_token_response(R"( {"token":null} )"),
            AgentControllerTokenResponse{});
  EXPECT_EQ(
      parse_agent_controller_token_response(
          R"({"other":1,"token":{"accessToken":"a","tokenType":"Bearer","expiresIn":3600,"updatedAt":5}})"),
      AgentControllerTokenResponse{UnvalidatedToken("a", "Bearer", 3600, 5)});
  EXPECT_EQ(
      parse_agent_controller_token_response(R"({"token":null,"token":null})").error().message(),
      "duplicate field `token` at line 1 column 15");
  EXPECT_EQ(parse_agent_controller_token_response(R"({"token":{}})").error().message(),
            "missing field `accessToken` at line 1 column 11");
}

TEST(Claims, ReadAndWrite) {
  auto claims =
      parse_claims_json(R"({"iss":"i","tenant":"t","exp":900,"aud":"x","nbf":1,"sub":"s"})");
  ASSERT_TRUE(claims);
  EXPECT_EQ(*claims, (Claims{"x", "i", "t", 900}));
  EXPECT_EQ(parse_claims_json(R"({"iss":"i","tenant":"t","exp":-2})")->aud, std::nullopt);

  EXPECT_EQ(parse_claims_json(R"({"iss":"i","exp":1})").error().message(),
            "missing field `tenant` at line 1 column 19");
  EXPECT_EQ(parse_claims_json(R"({"exp":1})").error().message(),
            "missing field `iss` at line 1 column 9");
  EXPECT_EQ(parse_claims_json(R"({"iss":"i","tenant":"t","exp":1,"aud":["a"]})").error().message(),
            "invalid type: sequence, expected a string at line 1 column 39");
  EXPECT_EQ(parse_claims_json(R"({"iss":"i","tenant":"t","exp":1}x)").error().message(),
            "trailing characters at line 1 column 33");

  EXPECT_EQ(serialize_claims(Claims{std::nullopt, "i1", "t1", 900}),
            R"({"aud":null,"iss":"i1","tenant":"t1","exp":900})");
  EXPECT_EQ(serialize_claims(Claims{"a\"", "i", "t", -5}),
            R"({"aud":"a\"","iss":"i","tenant":"t","exp":-5})");
}

TEST(RefreshRule, FiveSecondsAheadOfTheEnd) {
  core::ManualClock clock(core::Clock::SystemTime(1294s + 999ms));
  UnvalidatedToken token("a", "Bearer", 300, 1000);
  EXPECT_EQ(token_expires_at(token), 1300);
  EXPECT_FALSE(token_is_expiring(token, clock));
  clock.advance(1ms);  // 1295
  EXPECT_TRUE(token_is_expiring(token, clock));
  clock.advance(1h);
  EXPECT_TRUE(token_is_expiring(token, clock));

  // A lifetime of 5 seconds or less is due at once.
  clock.set_system(core::Clock::SystemTime(1000s));
  EXPECT_TRUE(token_is_expiring(UnvalidatedToken("a", "b", 5, 1000), clock));
  EXPECT_FALSE(token_is_expiring(UnvalidatedToken("a", "b", 6, 1000), clock));
}

TEST(RefreshRule, ExpirySaturatesInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  core::ManualClock clock(core::Clock::SystemTime(1000s));
  UnvalidatedToken far("a", "b", kMax, 1000);
  EXPECT_EQ(token_expires_at(far), kMax);
  EXPECT_FALSE(token_is_expiring(far, clock));
  UnvalidatedToken past("a", "b", kMin, -10);
  EXPECT_EQ(token_expires_at(past), kMin);
  EXPECT_TRUE(token_is_expiring(past, clock));
}

TEST(RefreshRuleDeathTest, WithoutUpdatedAtStops) {
  EXPECT_EXIT(token_expires_at(UnvalidatedToken("a", "b", 1)), ::testing::ExitedWithCode(101),
              "token missing updated_at field");
}

TEST(TokenDebugForm, NeverShowsTheAccessToken) {
  UnvalidatedToken token("secret-token-text", "Bearer", 60, 7);
  EXPECT_EQ(debug_string(token),
            "UnvalidatedToken { access_token: <redacted>, token_type: \"Bearer\", expires_in: 60, "
            "updated_at: 7 }");
  ValidatedToken validated{JwtHeader{}, Claims{std::nullopt, "i", "t", 1}, token};
  EXPECT_EQ(debug_string(validated).find("secret"), std::string::npos);
  EXPECT_EQ(::testing::PrintToString(validated).find("secret"), std::string::npos);
  EXPECT_EQ(::testing::PrintToString(AgentControllerTokenResponse{token}).find("secret"),
            std::string::npos);
}

}  // namespace
}  // namespace kestro::controlplane::connection
