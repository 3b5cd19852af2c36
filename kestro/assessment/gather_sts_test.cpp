// The whole gathering against a loopback instance metadata service: platform detection's AWS
// probe, the instance-role credentials and the STS parameters they sign, through the production
// sources and metadata client.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestro/assessment/gather.hpp"
#include "kestro/assessment/lib.hpp"
#include "kestro/aws/credential_documents.hpp"
#include "kestro/aws/crypto.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/testing/assessment/host/host_mocks.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::log::Level;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TestHttpServer;

constexpr std::string_view kSessionToken = "imds-session-token";
constexpr std::string_view kRole = "kestro-agent-role";
constexpr std::string_view kAccessKeyId = "ASIAKESTROINSTANCE01";
constexpr std::string_view kSecretKey = "SENTINEL-SECRET-wJalrXUtnFEMI/K7MDENG";
constexpr std::string_view kRoleSessionToken = "SENTINEL-ROLE-SESSION-TOKEN";

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (future.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    io.restart();
    io.run_for(10ms);
  }
  return future.get();
}

// The instance metadata service of an EC2 instance with a role, answering IMDSv2 only: every read
// must carry the session token. The Azure probe finds nothing.
std::optional<ScriptedReply> instance_metadata(const RecordedRequest& request) {
  const std::string role_path = kestro::aws::imds_role_path();
  if (request.path() == "/latest/api/token") {
    if (request.method != "PUT" || !request.headers.get("x-aws-ec2-metadata-token-ttl-seconds"))
      return ScriptedReply::text(400, "bad token request");
    return ScriptedReply::text(200, std::string(kSessionToken));
  }
  if (request.headers.get("x-aws-ec2-metadata-token") != kSessionToken)
    return ScriptedReply::text(401, "unauthorized");
  if (request.path() == kestro::aws::imds_region_path())
    return ScriptedReply::text(200, "eu-west-2");
  if (request.path() == role_path) return ScriptedReply::text(200, std::string(kRole));
  if (request.path() == role_path + "/" + std::string(kRole)) {
    return ScriptedReply::text(
        200,
        R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":")" + std::string(kAccessKeyId) +
            R"(","SecretAccessKey":")" + std::string(kSecretKey) + R"(","Token":")" +
            std::string(kRoleSessionToken) + R"(","Expiration":"2023-11-15T04:00:00Z"})",
        "application/json");
  }
  if (request.path() == "/latest/dynamic/instance-identity/document")
    return ScriptedReply::text(200, R"({"instanceId":"i-0123456789abcdef0"})");
  if (request.path() == "/latest/dynamic/instance-identity/signature")
    return ScriptedReply::text(200, "ec2-signature");
  return std::nullopt;  // the Azure probe's path among them: 404
}

// The Signature Version 4 signature of the GetCallerIdentity request under the role's secret key,
// worked out here step by step from the signed values.
std::string expected_signature(std::string_view date_time, std::string_view region) {
  using kestro::aws::hex_encode;
  using kestro::aws::hmac_sha256;
  using kestro::aws::sha256;
  const std::string date(date_time.substr(0, 8));
  const std::string scope = date + "/" + std::string(region) + "/sts/aws4_request";
  const std::string canonical_request =
      "POST\n/\n\nhost:sts." + std::string(region) +
      ".amazonaws.com\nx-amz-date:" + std::string(date_time) +
      "\nx-amz-security-token:" + std::string(kRoleSessionToken) +
      "\n\nhost;x-amz-date;x-amz-security-token\n" +
      hex_encode(sha256("Action=GetCallerIdentity&Version=2011-06-15"));
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(date_time) + "\n" + scope +
                                     "\n" + hex_encode(sha256(canonical_request));
  const std::string secret = "AWS4" + std::string(kSecretKey);
  auto key =
      hmac_sha256({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()}, date);
  for (const std::string_view part :
       {region, std::string_view("sts"), std::string_view("aws4_request")})
    key = hmac_sha256(key, part);
  return hex_encode(hmac_sha256(key, string_to_sign));
}

TEST(StsThroughGathering, InstanceRoleCredentialsSignTheStsParametersOfTheAgentAssessment) {
  LogCapture logs;
  TestHttpServer imds;
  imds.set_handler(instance_metadata);
  const std::string address = "127.0.0.1:" + std::to_string(imds.port());

  // Signing happens at the cache clock's time: 2023-11-14T22:13:20Z.
  auto clock = std::make_shared<core::ManualClock>();
  AssessmentGathererHolder holder([&](std::optional<types::DeploymentModel> model)
                                      -> asio::awaitable<std::shared_ptr<AssessmentGatherer>> {
    PlatformDetectionState::Options options;  // the production probes
    options.aws_metadata_address = address;
    options.azure_metadata_address = address;
    options.clock = clock;
    auto detection = std::make_unique<PlatformDetectionState>(model, std::move(options));
    co_await detect_platform(*detection);
    co_return std::make_shared<AssessmentGatherer>(production_sources(address),
                                                   std::move(detection));
  });
  const GatheringContext context{&holder, AssessmentCache(clock),
                                 host::fixed_host_assessment_gathering()};
  AssessmentSettings settings;
  settings.agent_proxy_deployment_model = types::DeploymentModel::Vm;
  // No credentials in the environment: the chain goes on to the instance role.
  const core::FixedEnvironment environment;

  const Assessments result = run(gather_assessments(context, settings, environment, std::nullopt));

  EXPECT_TRUE(logs.contains(Level::Info, "kestro_assessment::gather", "Detected AWS platform."));
  EXPECT_TRUE(logs.contains(Level::Info, "kestro_assessment::gather",
                            "Getting AWS STS request parameters."));
  const auto& aws = result.agent_assessment.aws;
  ASSERT_TRUE(aws.has_value());
  EXPECT_EQ(aws->ec2,
            (AwsEc2Metadata{core::base64_encode(R"({"instanceId":"i-0123456789abcdef0"})"),
                            "ec2-signature"}));
  ASSERT_TRUE(aws->sts_get_caller_identity.has_value());
  const auto& sts = *aws->sts_get_caller_identity;
  EXPECT_EQ(sts.region, "eu-west-2");
  ASSERT_EQ(sts.headers.size(), 3u);
  EXPECT_EQ(sts.headers.at("x-amz-date"), "20231114T221320Z");
  EXPECT_EQ(sts.headers.at("x-amz-security-token"), kRoleSessionToken);
  const std::string& authorization = sts.headers.at("authorization");
  const std::string expected_start = "AWS4-HMAC-SHA256 Credential=" + std::string(kAccessKeyId) +
                                     "/20231114/eu-west-2/sts/aws4_request, SignedHeaders=";
  EXPECT_EQ(authorization, expected_start + "host;x-amz-date;x-amz-security-token, Signature=" +
                               expected_signature("20231114T221320Z", "eu-west-2"));
  ASSERT_TRUE(result.workload_assessment.has_value());
  EXPECT_EQ(result.workload_assessment->aws, aws);
  EXPECT_NE(result.agent_assessment_json().find(kRoleSessionToken), std::string::npos);

  // Every read after the token request carried the session token; the handler refuses others.
  std::size_t role_reads = 0;
  for (const auto& request : imds.requests()) {
    if (request.path().starts_with(kestro::aws::imds_role_path())) {
      ++role_reads;
      EXPECT_EQ(request.headers.get("x-aws-ec2-metadata-token"), kSessionToken);
    }
  }
  EXPECT_EQ(role_reads, 2u);

  // The debug line shows the signed headers' secrets only as the marker.
  std::vector<std::string> debug_lines;
  for (const auto& record : logs.records_for("kestro_assessment")) {
    if (record.level == Level::Debug && record.target == "kestro_assessment")
      debug_lines.push_back(record.message);
  }
  ASSERT_EQ(debug_lines.size(), 1u);
  const std::string& line = debug_lines[0];
  EXPECT_NE(line.find(R"("authorization":"**REDACTED**")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("x-amz-security-token":"**REDACTED**")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("x-amz-date":"20231114T221320Z")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("region":"eu-west-2")"), std::string::npos) << line;
  for (const std::string_view secret : {kRoleSessionToken, kSecretKey, kAccessKeyId}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("SENTINEL"), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace kestro::assessment
