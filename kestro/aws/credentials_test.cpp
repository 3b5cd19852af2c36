#include "kestro/aws/credentials.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace kestro::aws {
namespace {

constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kToken = "session-token-value";

std::vector<std::string> full_environment() {
  return {"AWS_DEFAULT_REGION=eu-west-1", "AWS_ACCESS_KEY_ID=AKIDEXAMPLE",
          "AWS_SECRET_ACCESS_KEY=" + std::string(kSecret),
          "AWS_SESSION_TOKEN=" + std::string(kToken)};
}

std::vector<std::string> without(std::string_view name) {
  auto entries = full_environment();
  std::erase_if(entries,
                [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
  return entries;
}

TEST(AwsEnvCredentials, ReadsAllFourVariables) {
  auto result = aws_env_credentials(core::FixedEnvironment(full_environment()));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->region, "eu-west-1");
  EXPECT_EQ(result->credentials.access_key_id, "AKIDEXAMPLE");
  EXPECT_EQ(result->credentials.secret_access_key.expose(), kSecret);
  ASSERT_TRUE(result->credentials.session_token.has_value());
  EXPECT_EQ(result->credentials.session_token->expose(), kToken);
  EXPECT_EQ(result->credentials.provider_name, kEnvironmentProviderName);
}

TEST(AwsEnvCredentials, SessionTokenIsOptionalAndInvalidUnicodeCountsAsNone) {
  auto unset = aws_env_credentials(core::FixedEnvironment(without("AWS_SESSION_TOKEN")));
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->credentials.session_token.has_value());

  auto entries = without("AWS_SESSION_TOKEN");
  entries.push_back("AWS_SESSION_TOKEN=tok\xff\xfe");
  auto invalid = aws_env_credentials(core::FixedEnvironment(entries));
  ASSERT_TRUE(invalid.has_value());
  EXPECT_FALSE(invalid->credentials.session_token.has_value());
}

TEST(AwsEnvCredentials, FailsOnTheFirstMissingOrInvalidRequiredVariable) {
  struct Case {
    std::vector<std::string> entries;
    std::string message;
  };
  auto invalid_secret = without("AWS_SECRET_ACCESS_KEY");
  invalid_secret.push_back("AWS_SECRET_ACCESS_KEY=secret\xc3");
  const Case cases[] = {
      {{}, "environment variable AWS_DEFAULT_REGION is not set"},
      {without("AWS_DEFAULT_REGION"), "environment variable AWS_DEFAULT_REGION is not set"},
      // AWS_REGION does not stand in for AWS_DEFAULT_REGION here.
      {[] {
         auto e = without("AWS_DEFAULT_REGION");
         e.push_back("AWS_REGION=eu-west-1");
         return e;
       }(),
       "environment variable AWS_DEFAULT_REGION is not set"},
      {without("AWS_ACCESS_KEY_ID"), "environment variable AWS_ACCESS_KEY_ID is not set"},
      {{"AWS_SECRET_ACCESS_KEY=x", "AWS_DEFAULT_REGION=r"},
       "environment variable AWS_ACCESS_KEY_ID is not set"},
      {without("AWS_SECRET_ACCESS_KEY"), "environment variable AWS_SECRET_ACCESS_KEY is not set"},
      {invalid_secret, "environment variable AWS_SECRET_ACCESS_KEY is not valid Unicode"},
  };
  for (const auto& c : cases) {
    auto result = aws_env_credentials(core::FixedEnvironment(c.entries));
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().message().find("secret"), std::string::npos);
  }
}

TEST(CredentialsDebugForm, RedactsSecretAndToken) {
  auto credentials = aws_env_credentials(core::FixedEnvironment(full_environment()))->credentials;
  std::ostringstream streamed;
  streamed << credentials << " " << credentials.secret_access_key;
  const std::string forms[] = {debug_string(credentials), streamed.str(),
                               fmt::format("{} {}", credentials, credentials.secret_access_key),
                               testing::PrintToString(credentials)};
  for (const auto& text : forms) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_NE(text.find("AKIDEXAMPLE"), std::string::npos) << text;
    EXPECT_NE(text.find("**REDACTED**"), std::string::npos) << text;
  }
  EXPECT_EQ(debug_string(credentials),
            "Credentials { provider_name: \"Environment\", access_key_id: \"AKIDEXAMPLE\", "
            "secret_access_key: **REDACTED**, session_token: **REDACTED** }");
  credentials.session_token.reset();
  EXPECT_NE(debug_string(credentials).find("session_token: None"), std::string::npos);
}

}  // namespace
}  // namespace kestro::aws
