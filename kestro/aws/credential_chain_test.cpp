#include "kestro/aws/credential_chain.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "kestro/aws/imds.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/net/http_server.hpp"

namespace kestro::aws {
namespace {

namespace asio = boost::asio;
using testing::ScriptedReply;
using testing::TestHttpServer;

constexpr std::string_view kRoleDocument = R"({
  "Code" : "Success",
  "LastUpdated" : "2026-12-14T09:00:00Z",
  "Type" : "AWS-HMAC",
  "AccessKeyId" : "ASIAROLE",
  "SecretAccessKey" : "role-secret",
  "Token" : "role-token",
  "Expiration" : "2026-12-14T15:00:00Z"
})";

const std::string kRegionPath = "/2024-04-11/meta-data/placement/region";
const std::string kRolePath = "/2024-04-11/meta-data/iam/security-credentials";

core::FixedEnvironment environment_with_credentials() {
  return core::FixedEnvironment({"AWS_DEFAULT_REGION=eu-west-1", "AWS_ACCESS_KEY_ID=AKIDENV",
                                 "AWS_SECRET_ACCESS_KEY=env-secret"});
}

class CredentialChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    imds_.on("/latest/api/token", ScriptedReply::text(200, "imds-token"));
    imds_.on(kRegionPath, ScriptedReply::text(200, "ap-south-1"));
    imds_.on(kRolePath, ScriptedReply::text(200, "web-role"));
    imds_.on(kRolePath + "/web-role", ScriptedReply::text(200, std::string(kRoleDocument)));
    ecs_.on("/v2/credentials/abc",
            ScriptedReply::text(200,
                                R"({"RoleArn":"arn:aws:iam::1:role/task","AccessKeyId":"ASIATASK",
                                    "SecretAccessKey":"task-secret","Token":"task-token",
                                    "Expiration":"2026-12-14T15:00:00Z"})",
                                "application/json"));
    settings_.imds_address = "127.0.0.1:" + std::to_string(imds_.port());
    settings_.ecs_credentials_address = "127.0.0.1:" + std::to_string(ecs_.port());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }

  core::Result<RegionalCredentials> resolve(const core::EnvironmentSource& environment) {
    return run(resolve_credentials(reader_, settings_, environment));
  }

  CredentialChainSettings ecs_settings() {
    auto settings = settings_;
    settings.sources = CredentialSources::EcsContainerEndpoint;
    settings.aws_default_region = "us-west-2";
    return settings;
  }

  core::Runtime runtime_{2};
  HttpMetadataReader reader_{*net::HttpClient::create()};
  TestHttpServer imds_;
  TestHttpServer ecs_;
  CredentialChainSettings settings_;
};

TEST_F(CredentialChainTest, EnvironmentCredentialsWinWithoutAnyMetadataRequest) {
  auto env = environment_with_credentials();
  auto resolved = resolve(env);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->region, "eu-west-1");
  EXPECT_EQ(resolved->credentials.access_key_id, "AKIDENV");
  EXPECT_TRUE(imds_.requests().empty());
  EXPECT_TRUE(ecs_.requests().empty());
}

TEST_F(CredentialChainTest, InstanceRoleReadsRegionRoleAndDocumentUnderOneToken) {
  // AWS_REGION does not make the environment credentials usable.
  core::FixedEnvironment env(
      {"AWS_REGION=eu-west-1", "AWS_ACCESS_KEY_ID=AKIDENV", "AWS_SECRET_ACCESS_KEY=env-secret"});
  auto resolved = resolve(env);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->region, "ap-south-1");
  EXPECT_EQ(resolved->credentials.access_key_id, "ASIAROLE");
  EXPECT_EQ(resolved->credentials.secret_access_key.expose(), "role-secret");
  EXPECT_EQ(resolved->credentials.session_token.value().expose(), "role-token");

  const auto requests = imds_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/latest/api/token");
  EXPECT_EQ(requests[0].headers.get("x-aws-ec2-metadata-token-ttl-seconds"), "120");
  EXPECT_FALSE(requests[0].headers.contains("x-aws-ec2-metadata-token"));
  const std::string targets[] = {kRegionPath, kRolePath, kRolePath + "/web-role"};
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, targets[i - 1]);
    EXPECT_EQ(requests[i].headers.get("x-aws-ec2-metadata-token"), "imds-token");
  }
  EXPECT_TRUE(ecs_.requests().empty());
}

TEST_F(CredentialChainTest, InstanceRoleFailuresPassThrough) {
  // "{base}" stands for "http://" + the metadata address of the case.
  struct Case {
    std::string label;
    std::string path;
    ScriptedReply reply;
    std::string message;
    std::size_t requests;
  };
  const Case cases[] = {
      {"token refused", "/latest/api/token", ScriptedReply::text(403, ""),
       "Non-success status code (403) while accessing metadata URL: {base}/latest/api/token", 1},
      {"token ending in a line feed", "/latest/api/token", ScriptedReply::text(200, "tok\n"),
       "failed to parse header value", 1},
      {"no role attached", kRolePath, ScriptedReply::text(404, "Not Found"),
       "Non-success status code (404) while accessing metadata URL: {base}" + kRolePath, 3},
      {"document not JSON", kRolePath + "/web-role", ScriptedReply::text(200, "<html>"),
       "expected value at line 1 column 1", 4},
      {"document without token", kRolePath + "/web-role",
       ScriptedReply::text(200, R"({"AccessKeyId":"A","SecretAccessKey":"s"})"),
       "Unable to extract field from JSON.", 4},
  };
  core::FixedEnvironment env;
  for (const auto& c : cases) {
    TestHttpServer server;
    server.on("/latest/api/token", ScriptedReply::text(200, "imds-token"));
    server.on(kRegionPath, ScriptedReply::text(200, "ap-south-1"));
    server.on(kRolePath, ScriptedReply::text(200, "web-role"));
    server.on(kRolePath + "/web-role", ScriptedReply::text(200, std::string(kRoleDocument)));
    server.on(c.path, c.reply);
    settings_.imds_address = "127.0.0.1:" + std::to_string(server.port());
    std::string expected = c.message;
    if (auto at = expected.find("{base}"); at != std::string::npos) {
      expected.replace(at, 6, "http://" + settings_.imds_address);
    }
    auto resolved = resolve(env);
    ASSERT_FALSE(resolved.has_value()) << c.label;
    EXPECT_EQ(resolved.error().message(), expected) << c.label;
    EXPECT_EQ(server.requests().size(), c.requests) << c.label;
  }
}

TEST_F(CredentialChainTest, AMissingServiceFailsWithTheHttpClientsMessage) {
  settings_.imds_address = "127.0.0.1:1";
  core::FixedEnvironment env;
  auto resolved = resolve(env);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_FALSE(resolved.error().message().empty());
  EXPECT_EQ(resolved.error().message().find("Non-success"), std::string::npos);
}

TEST_F(CredentialChainTest, EcsFargateUsesOnlyTheContainerEndpoint) {
  auto settings = ecs_settings();
  settings.aws_container_credentials_relative_url = "/v2/credentials/abc";
  settings.aws_container_credentials_full_url = "http://127.0.0.1:1/ignored";
  auto env = environment_with_credentials();
  auto resolved = run(resolve_credentials(reader_, settings, env));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->credentials.access_key_id, "ASIATASK");
  EXPECT_EQ(resolved->credentials.session_token.value().expose(), "task-token");
  EXPECT_EQ(resolved->region, "us-west-2");
  const auto requests = ecs_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v2/credentials/abc");
  EXPECT_TRUE(imds_.requests().empty());

  // The full setting alone is used as it stands; AWS_REGION wins over the default region.
  settings.aws_container_credentials_relative_url.reset();
  settings.aws_container_credentials_full_url = ecs_.url("/v2/credentials/abc");
  settings.aws_region = "eu-north-1";
  resolved = run(resolve_credentials(reader_, settings, env));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->region, "eu-north-1");
}

TEST_F(CredentialChainTest, EcsFailuresAreWrappedInOneSentence) {
  const std::string prefix = "No metadata for STS role attestation found in ECS Fargate. Reason: ";
  struct Case {
    std::string label;
    std::function<void(CredentialChainSettings&)> change;
    std::optional<ScriptedReply> reply;
    std::string reason;
  };
  const Case cases[] = {
      {"neither setting", [](CredentialChainSettings&) {}, std::nullopt,
       "Neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is "
       "set"},
      {"no region",
       [](CredentialChainSettings& s) {
         s.aws_container_credentials_relative_url = "/v2/credentials/abc";
         s.aws_default_region.reset();
       },
       std::nullopt, "No AWS region found in environment"},
      {"not found",
       [](CredentialChainSettings& s) { s.aws_container_credentials_relative_url = "/gone"; },
       std::nullopt, "Non-success status code (404) while accessing metadata URL: "},
      {"no expiration",
       [](CredentialChainSettings& s) { s.aws_container_credentials_relative_url = "/partial"; },
       ScriptedReply::text(200, R"({"RoleArn":"r","AccessKeyId":"A","SecretAccessKey":"s"})"),
       "missing field `Expiration` at line 1 column 55"},
      {"bad full url",
       [](CredentialChainSettings& s) { s.aws_container_credentials_full_url = "not a url"; },
       std::nullopt, "relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto settings = ecs_settings();
    c.change(settings);
    if (c.reply) {
      ecs_.on("/partial", *c.reply);
    }
    core::FixedEnvironment env;
    auto resolved = run(ecs_container_credentials(reader_, settings));
    ASSERT_FALSE(resolved.has_value()) << c.label;
    const auto& message = resolved.error().message();
    EXPECT_TRUE(message.starts_with(prefix + c.reason)) << c.label << ": " << message;
    EXPECT_TRUE(message.ends_with(")")) << message;
  }
}

TEST_F(CredentialChainTest, EcsAnswerWithANullTokenGivesNoSessionToken) {
  ecs_.on("/null-token", ScriptedReply::text(200, R"({"RoleArn":"r","AccessKeyId":"A",
          "SecretAccessKey":"s","Token":null,"Expiration":"e"})"));
  auto settings = ecs_settings();
  settings.aws_container_credentials_relative_url = "/null-token";
  auto resolved = run(ecs_container_credentials(reader_, settings));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_FALSE(resolved->credentials.session_token.has_value());
}

TEST_F(CredentialChainTest, ImdsHostThatFormsNoUrlFailsBeforeSending) {
  auto token = run(fetch_imds_token(reader_, "exa mple"));
  ASSERT_FALSE(token.has_value());
  auto read = run(get_imds_metadata(reader_, settings_.imds_address, "/x", Secret("t\x01")));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "failed to parse header value");
  // A tab and bytes above 0x7f are valid in the token.
  auto tab =
      run(get_imds_metadata(reader_, settings_.imds_address, kRegionPath, Secret("t\tok\xC3\xA9")));
  EXPECT_TRUE(tab.has_value()) << tab.error().message();
  EXPECT_EQ(imds_.requests().size(), 1u);
}

}  // namespace
}  // namespace kestro::aws
