#include "kestro/assessment/aws_sts.hpp"

#include <gtest/gtest.h>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::assessment::aws {
namespace {

using testing::ScriptedReply;
using Level = core::log::Level;

using testing::run;

std::string address_of(const testing::TestHttpServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

std::vector<std::string> header_names(const StsGetCallerIdentityRequestParameters& parameters) {
  std::vector<std::string> names;
  for (const auto& [name, value] : parameters.headers) names.push_back(name);
  return names;
}

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr std::string_view kPrefix =
    "Unable to generate AWS STS GetCallerIdentity request parameters: ";

TEST(StsParameters, EnvironmentCredentialsSignWithoutAnyRequest) {
  testing::TestHttpServer imds;
  StsSettings settings{.agent_proxy_deployment_model = types::DeploymentModel::Vm,
                       .metadata_address = address_of(imds)};
  const core::FixedEnvironment plain({"AWS_ACCESS_KEY_ID=AKIDEXAMPLE",
                                      "AWS_SECRET_ACCESS_KEY=secret",
                                      "AWS_DEFAULT_REGION=eu-west-1"});
  auto parameters = run(generate_sts_request_parameters(settings, plain, kNow));
  ASSERT_TRUE(parameters.has_value()) << parameters.error().message();
  EXPECT_EQ(header_names(*parameters), (std::vector<std::string>{"authorization", "x-amz-date"}));
  EXPECT_EQ(parameters->region, "eu-west-1");
  EXPECT_EQ(parameters->headers.at("x-amz-date"), "20231114T221320Z");
  EXPECT_EQ(
      parameters->headers.at("authorization")
          .rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20231114/eu-west-1/sts/aws4_request, "
                 "SignedHeaders=host;x-amz-date, Signature=",
                 0),
      0u);
  EXPECT_TRUE(imds.requests().empty());

  const core::FixedEnvironment with_token(
      {"AWS_ACCESS_KEY_ID=AKIDEXAMPLE", "AWS_SECRET_ACCESS_KEY=secret",
       "AWS_DEFAULT_REGION=eu-west-1", "AWS_SESSION_TOKEN=tok"});
  parameters = run(generate_sts_request_parameters(settings, with_token, kNow));
  ASSERT_TRUE(parameters.has_value());
  EXPECT_EQ(header_names(*parameters),
            (std::vector<std::string>{"authorization", "x-amz-date", "x-amz-security-token"}));
  EXPECT_EQ(parameters->headers.at("x-amz-security-token"), "tok");
  // The secret never travels in the parameters.
  for (const auto& [name, value] : parameters->headers) {
    EXPECT_EQ(value.find("secret"), std::string::npos);
  }
}

TEST(StsParameters, InstanceRoleWhenTheEnvironmentFallsShort) {
  testing::TestHttpServer imds;
  imds.on("/latest/api/token", ScriptedReply::text(200, "t"));
  imds.on("/2024-04-11/meta-data/placement/region", ScriptedReply::text(200, "ap-south-1"));
  imds.on("/2024-04-11/meta-data/iam/security-credentials", ScriptedReply::text(200, "role"));
  imds.on(
      "/2024-04-11/meta-data/iam/security-credentials/role",
      ScriptedReply::text(200, R"({"AccessKeyId":"ROLEKEY","SecretAccessKey":"s","Token":"T"})"));
  StsSettings settings{.metadata_address = address_of(imds)};
  // "AWS_REGION" alone does not make environment credentials.
  const core::FixedEnvironment environment(
      {"AWS_ACCESS_KEY_ID=AKID", "AWS_SECRET_ACCESS_KEY=s", "AWS_REGION=us-east-1"});
  auto parameters = run(generate_sts_request_parameters(settings, environment, kNow));
  ASSERT_TRUE(parameters.has_value()) << parameters.error().message();
  EXPECT_EQ(parameters->region, "ap-south-1");
  EXPECT_EQ(parameters->headers.at("x-amz-security-token"), "T");
  EXPECT_NE(parameters->headers.at("authorization").find("Credential=ROLEKEY/"), std::string::npos);
  for (const auto& request : imds.requests()) {
    if (request.method == "GET") {
      EXPECT_EQ(request.headers.get("x-aws-ec2-metadata-token"), "t");
    }
  }
  EXPECT_EQ(imds.requests().size(), 4u);

  // No role attached: the role path answers 404.
  testing::TestHttpServer bare;
  bare.on("/latest/api/token", ScriptedReply::text(200, "t"));
  bare.on("/2024-04-11/meta-data/placement/region", ScriptedReply::text(200, "r"));
  settings.metadata_address = address_of(bare);
  auto failed = run(generate_sts_request_parameters(settings, core::FixedEnvironment(), kNow));
  EXPECT_EQ(failed.error().message(),
            std::string(kPrefix) +
                "Non-success status code (404) while accessing metadata URL: http://" +
                address_of(bare) + "/2024-04-11/meta-data/iam/security-credentials");
}

TEST(StsParameters, EcsFargateUsesTheContainerEndpointOnly) {
  testing::TestHttpServer ecs;
  ecs.on("/creds", ScriptedReply::text(200, R"({"RoleArn":"arn","AccessKeyId":"ECSKEY",)"
                                            R"("SecretAccessKey":"s","Token":null,)"
                                            R"("Expiration":"2030-01-01T00:00:00Z"})"));
  ecs.on("/no-expiry", ScriptedReply::text(200, R"({"RoleArn":"arn","AccessKeyId":"K",)"
                                                R"("SecretAccessKey":"s"})"));
  const core::FixedEnvironment environment(
      {"AWS_ACCESS_KEY_ID=ENVKEY", "AWS_SECRET_ACCESS_KEY=s", "AWS_DEFAULT_REGION=eu-west-1"});
  StsSettings settings{.agent_proxy_deployment_model = types::DeploymentModel::EcsFargate,
                       .aws_default_region = "eu-central-1",
                       .aws_container_credentials_relative_url = "/creds",
                       .aws_container_credentials_full_url = "http://ignored.invalid/",
                       .metadata_address = "127.0.0.1:1",
                       .ecs_credentials_address = address_of(ecs)};
  auto parameters = run(generate_sts_request_parameters(settings, environment, kNow));
  ASSERT_TRUE(parameters.has_value()) << parameters.error().message();
  EXPECT_EQ(parameters->region, "eu-central-1");
  EXPECT_EQ(header_names(*parameters), (std::vector<std::string>{"authorization", "x-amz-date"}));
  EXPECT_NE(parameters->headers.at("authorization").find("Credential=ECSKEY/"), std::string::npos);

  struct Case {
    StsSettings settings;
    std::string reason;
  };
  StsSettings no_urls = settings;
  no_urls.aws_container_credentials_relative_url.reset();
  no_urls.aws_container_credentials_full_url.reset();
  StsSettings no_region = settings;
  no_region.aws_default_region.reset();
  StsSettings no_expiry = settings;
  no_expiry.aws_container_credentials_relative_url = "/no-expiry";
  const Case cases[] = {
      {no_urls,
       "Neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is "
       "set"},
      {no_region, "No AWS region found in environment"},
      {no_expiry, "missing field `Expiration`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto failed = run(generate_sts_request_parameters(c.settings, environment, kNow));
    ASSERT_FALSE(failed.has_value());
    const std::string& message = failed.error().message();
    const std::string opening =
        std::string(kPrefix) +
        "No metadata for STS role attestation found in ECS Fargate. Reason: ";
    EXPECT_EQ(message.rfind(opening, 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    // The unbalanced ")" closes the text exactly as the attestation reports it.
    EXPECT_EQ(message.back(), ')');
  }
}

class FakeGate final : public AttemptGate {
 public:
  boost::asio::awaitable<bool> attempt_allowed() override { co_return allowed; }
  boost::asio::awaitable<void> record_attempt(bool succeeded) override {
    outcomes.push_back(succeeded);
    co_return;
  }
  bool allowed = true;
  std::vector<bool> outcomes;
};

TEST(StsParameters, CachedGatedAndOnlyOnAws) {
  auto clock = std::make_shared<core::ManualClock>();
  StsParametersSlot slot(clock);
  FakeGate gate;
  bool aws = true;
  StsStep step{.platform_is_aws = [&aws]() -> boost::asio::awaitable<bool> { co_return aws; },
               .store = &slot,
               .gate = &gate,
               .clock = clock};
  const core::FixedEnvironment environment(
      {"AWS_ACCESS_KEY_ID=AKID", "AWS_SECRET_ACCESS_KEY=s", "AWS_DEFAULT_REGION=eu-west-1"});
  StsSettings settings{.agent_proxy_deployment_model = types::DeploymentModel::Vm};
  testing::LogCapture logs;

  auto first = run(get_sts_request_parameters(step, settings, environment));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(logs.records_for("kestro_assessment::gather").size(), 1u);
  EXPECT_EQ(gate.outcomes, std::vector<bool>{true});

  // Within 840 seconds the stored copy serves, silently and without an attempt.
  clock->advance(std::chrono::seconds(840));
  auto second = run(get_sts_request_parameters(step, settings, environment));
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(logs.records_for("kestro_assessment::gather").size(), 1u);
  EXPECT_EQ(gate.outcomes.size(), 1u);

  // Expired and held back by the gate: nothing, silently.
  clock->advance(std::chrono::seconds(1));
  gate.allowed = false;
  auto held = run(get_sts_request_parameters(step, settings, environment));
  EXPECT_TRUE(held.has_value() && !held->has_value());
  EXPECT_EQ(logs.records_for("kestro_assessment::gather").size(), 1u);

  // A failure is recorded at the gate and returned.
  gate.allowed = true;
  auto failed = run(get_sts_request_parameters(step, StsSettings{.metadata_address = "127.0.0.1:1"},
                                               core::FixedEnvironment()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().rfind(kPrefix, 0), 0u);
  EXPECT_EQ(gate.outcomes, (std::vector<bool>{true, false}));

  // Not AWS: nothing, and nothing asked.
  aws = false;
  logs.clear();
  auto absent = run(get_sts_request_parameters(step, settings, environment));
  EXPECT_TRUE(absent.has_value() && !absent->has_value());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(gate.outcomes.size(), 2u);
}

}  // namespace
}  // namespace kestro::assessment::aws
