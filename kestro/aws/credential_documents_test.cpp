#include "kestro/aws/credential_documents.hpp"

#include <gtest/gtest.h>

namespace kestro::aws {
namespace {

TEST(EcsContainerCredentials, ReadsTheAnswerWithOrWithoutAToken) {
  struct Case {
    std::string_view text;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {R"({"RoleArn":"arn:aws:iam::1:role/r","AccessKeyId":"AKID","SecretAccessKey":"sk",
           "Token":"tok","Expiration":"2030-01-01T00:00:00Z","Extra":{"x":[1]}})",
       "tok"},
      {R"({"RoleArn":"r","AccessKeyId":"AKID","SecretAccessKey":"sk","Token":null,
           "Expiration":"e"})",
       std::nullopt},
      {R"({"Expiration":"e","SecretAccessKey":"sk","AccessKeyId":"AKID","RoleArn":"r"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_ecs_container_credentials(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->access_key_id, "AKID");
    EXPECT_EQ(read->secret_access_key.expose(), "sk");
    EXPECT_EQ(read->token.has_value(), c.token.has_value());
    if (c.token) {
      EXPECT_EQ(read->token->expose(), *c.token);
    }
    const auto credentials = to_credentials(std::move(*read));
    EXPECT_EQ(credentials.access_key_id, "AKID");
    EXPECT_EQ(credentials.secret_access_key.expose(), "sk");
    EXPECT_EQ(credentials.session_token.has_value(), c.token.has_value());
    EXPECT_EQ(credentials.provider_name, kProviderName);
  }
}

TEST(EcsContainerCredentials, FailsWithTheJsonReadersMessage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"RoleArn":"r","AccessKeyId":"AKID","SecretAccessKey":"sk","Token":"t"})",
       "missing field `Expiration` at line 1 column 71"},
      {R"({"RoleArn":"r","AccessKeyId":"A","AccessKeyId":"B"})",
       "duplicate field `AccessKeyId` at line 1 column 34"},
      {R"({"RoleArn":"r","AccessKeyId":"A","SecretAccessKey":7,"Expiration":"e"})",
       "invalid type: integer `7`, expected a string at line 1 column 52"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_ecs_container_credentials(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message(), message) << text;
  }
}

TEST(EcsContainerCredentials, DebugFormRedactsTheSecrets) {
  auto read = read_ecs_container_credentials(
      R"({"RoleArn":"r","AccessKeyId":"AKID","SecretAccessKey":"the-secret","Token":"the-token",
          "Expiration":"e"})");
  ASSERT_TRUE(read.has_value());
  const auto text = testing::PrintToString(*read);
  EXPECT_EQ(text.find("the-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("the-token"), std::string::npos) << text;
  EXPECT_NE(text.find("AKID"), std::string::npos) << text;
}

TEST(InstanceRoleCredentials, TakesTheThreeStringMembers) {
  auto read = read_instance_role_credentials(
      "{\n  \"Code\" : \"Success\",\n  \"Type\" : \"AWS-HMAC\",\n  \"AccessKeyId\" : \"ASIA\",\n"
      "  \"SecretAccessKey\" : \"sk\",\n  \"Token\" : \"tok\",\n  \"Expiration\" : \"e\"\n}\n");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->access_key_id, "ASIA");
  EXPECT_EQ(read->secret_access_key.expose(), "sk");
  ASSERT_TRUE(read->session_token.has_value());
  EXPECT_EQ(read->session_token->expose(), "tok");
}

TEST(InstanceRoleCredentials, FailsOnAMissingOrMistypedMemberAndOnText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"AccessKeyId":"A","SecretAccessKey":"s"})", "Unable to extract field from JSON."},
      {R"({"AccessKeyId":"A","SecretAccessKey":"s","Token":null})",
       "Unable to extract field from JSON."},
      {R"({"AccessKeyId":1,"SecretAccessKey":"s","Token":"t"})",
       "Unable to extract field from JSON."},
      {R"(["A","s","t"])", "Unable to extract field from JSON."},
      {"{\"AccessKeyId\":", "EOF while parsing a value at line 1 column 15"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_instance_role_credentials(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message(), message) << text;
  }
}

TEST(EcsContainerCredentialsUrl, JoinsTheRelativeSettingOrTakesTheFullOne) {
  using Opt = std::optional<std::string>;
  EXPECT_EQ(ecs_container_credentials_url("169.254.170.2", Opt("/v2/creds/1"), std::nullopt),
            "http://169.254.170.2/v2/creds/1");
  EXPECT_EQ(ecs_container_credentials_url("127.0.0.1:8080", Opt("v2/x"), std::nullopt),
            "http://127.0.0.1:8080v2/x");
  EXPECT_EQ(ecs_container_credentials_url("a", Opt("/rel"), Opt("http://full/")), "http://a/rel");
  EXPECT_EQ(ecs_container_credentials_url("a", std::nullopt, Opt("http://full/x")),
            "http://full/x");
  auto none = ecs_container_credentials_url("a", std::nullopt, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "Neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor "
            "AWS_CONTAINER_CREDENTIALS_FULL_URI is set");
}

TEST(EcsRegion, PrefersAwsRegionThenTheDefault) {
  using Opt = std::optional<std::string>;
  EXPECT_EQ(ecs_region(Opt("a"), Opt("b")).value(), "a");
  EXPECT_EQ(ecs_region(std::nullopt, Opt("b")).value(), "b");
  EXPECT_EQ(ecs_region(std::nullopt, std::nullopt).error().message(),
            "No AWS region found in environment");
}

TEST(ImdsPaths, CarryTheApiDate) {
  EXPECT_EQ(imds_region_path(), "/2024-04-11/meta-data/placement/region");
  EXPECT_EQ(imds_role_path(), "/2024-04-11/meta-data/iam/security-credentials");
}

}  // namespace
}  // namespace kestro::aws
