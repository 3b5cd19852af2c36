#include "kestro/assessment/aws.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kestro/core/encoding.hpp"
#include "kestro/testing/assessment/aws_mocks.hpp"
#include "kestro/testing/assessment/host/host_mocks.hpp"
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

class AwsMetadata : public ::testing::Test {
 protected:
  testing::TestHttpServer server_;
  testing::LogCapture logs_;
  AwsAssessmentGatherer gatherer_{address_of(server_)};
};

TEST_F(AwsMetadata, ReadsDocumentAndSignatureUnderOneToken) {
  server_.on("/latest/api/token", ScriptedReply::text(200, "token-1"));
  server_.on("/latest/dynamic/instance-identity/document",
             ScriptedReply::text(200, R"({"accountId":"1"})"));
  server_.on("/latest/dynamic/instance-identity/signature", ScriptedReply::text(200, "c2ln\n"));

  auto ec2 = run(gatherer_.fetch_aws_ec2_metadata());
  ASSERT_TRUE(ec2.has_value()) << ec2.error().message();
  EXPECT_EQ(ec2->instance_identity_document, core::base64_encode(R"({"accountId":"1"})"));
  EXPECT_EQ(ec2->instance_identity_document_signature, "c2ln\n");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/latest/api/token");
  EXPECT_EQ(requests[0].headers.get("x-aws-ec2-metadata-token-ttl-seconds"), "120");
  EXPECT_TRUE(requests[0].body.empty());
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].headers.get("x-aws-ec2-metadata-token"), "token-1");
  }
  EXPECT_EQ(requests[1].target, "/latest/dynamic/instance-identity/document");
  EXPECT_EQ(requests[2].target, "/latest/dynamic/instance-identity/signature");
  EXPECT_TRUE(logs_.contains(Level::Info, "kestro_assessment::aws", "Getting AWS EC2 assessment."));
}

TEST(AwsEc2, FailuresStopAtTheirStep) {
  struct Case {
    const char* name;
    ScriptedReply token;
    std::optional<ScriptedReply> signature;
    // The message after "Failed to get AWS EC2 assessment: ", given the service's address.
    std::function<std::string(const std::string&)> cause;
    std::size_t requests;
  };
  const Case cases[] = {
      {"token refused", ScriptedReply::text(403, "no"), std::nullopt,
       [](const std::string& address) {
         return "Non-success status code (403) while accessing metadata URL: http://" + address +
                "/latest/api/token";
       },
       1},
      // A token ending in a line feed is not a header value: no read is sent.
      {"token with line feed", ScriptedReply::text(200, "token\n"), std::nullopt,
       [](const std::string&) { return std::string("failed to parse header value"); }, 1},
      {"signature missing", ScriptedReply::text(200, "t"), ScriptedReply::text(404, ""),
       [](const std::string& address) {
         return "Non-success status code (404) while accessing metadata URL: http://" + address +
                "/latest/dynamic/instance-identity/signature";
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestHttpServer server;
    server.on("/latest/api/token", c.token);
    server.on("/latest/dynamic/instance-identity/document", ScriptedReply::text(200, "doc"));
    if (c.signature) server.on("/latest/dynamic/instance-identity/signature", *c.signature);
    testing::LogCapture logs;
    const std::string message = "Failed to get AWS EC2 assessment: " + c.cause(address_of(server));
    auto ec2 = run(AwsAssessmentGatherer(address_of(server)).fetch_aws_ec2_metadata());
    ASSERT_FALSE(ec2.has_value());
    EXPECT_EQ(ec2.error().message(), message);
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_TRUE(logs.contains(Level::Warn, "kestro_assessment::aws", message));
  }
  // Nothing listening: the client's own message.
  auto absent = run(AwsAssessmentGatherer("127.0.0.1:1").fetch_aws_ec2_metadata());
  EXPECT_EQ(absent.error().message().rfind("Failed to get AWS EC2 assessment: ", 0), 0u);
}

TEST_F(AwsMetadata, ProbeAnswersWhetherATokenIsHandedOut) {
  server_.enqueue(ScriptedReply::text(200, ""));
  EXPECT_TRUE(run(aws_platform_probe(address_of(server_))));
  server_.enqueue(ScriptedReply::text(404, ""));
  EXPECT_FALSE(run(aws_platform_probe(address_of(server_))));
  ScriptedReply slow = ScriptedReply::text(200, "late");
  slow.delay_before_head = std::chrono::milliseconds(600);
  server_.enqueue(slow);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(aws_platform_probe(address_of(server_))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
  EXPECT_FALSE(run(aws_platform_probe("not a host")));
  EXPECT_TRUE(logs_.records().empty());
}

TEST_F(AwsMetadata, EcsReadsContainerThenTask) {
  server_.on("/v4/abc", ScriptedReply::text(200, "container"));
  server_.on("/v4/abc/task", ScriptedReply::text(200, "task"));
  auto ecs = run(gatherer_.fetch_aws_ecs_metadata(server_.url("/v4/abc")));
  ASSERT_TRUE(ecs.has_value()) << ecs.error().message();
  EXPECT_EQ(*ecs, (AwsEcsMetadata{core::base64_encode("container"), core::base64_encode("task")}));

  // A URI ending in "/" is joined as it stands.
  server_.on("/v4/x/", ScriptedReply::text(200, "c"));
  server_.on("/v4/x//task", ScriptedReply::text(200, "t"));
  EXPECT_TRUE(run(gatherer_.fetch_aws_ecs_metadata(server_.url("/v4/x/"))).has_value());
}

TEST_F(AwsMetadata, EcsFailures) {
  auto empty = run(gatherer_.fetch_aws_ecs_metadata(""));
  EXPECT_EQ(empty.error().message(),
            "Failed to get AWS ECS assessment: ECS container metadata URI is empty");
  EXPECT_TRUE(server_.requests().empty());

  // The container request fails: its own error comes back, and the task is not asked for.
  const std::string url = server_.url("/v4/missing");
  auto failed = run(gatherer_.fetch_aws_ecs_metadata(url));
  const std::string expected = "Non-success status code (404) while accessing metadata URL: " + url;
  EXPECT_EQ(failed.error().message(), expected);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(logs_.contains(Level::Warn, "kestro_assessment::aws",
                             "Failed to get AWS ECS assessment: " + expected));
}

TEST(ExtractJsonField, TakesStringMembersOnly) {
  const auto doc = nlohmann::json::parse(
      R"({"AccessKeyId":"AKID","Empty":"","Number":1,"Null":null,"Object":{}})");
  EXPECT_EQ(extract_json_field(doc, "AccessKeyId").value(), "AKID");
  EXPECT_EQ(extract_json_field(doc, "Empty").value(), "");
  for (const char* key : {"Number", "Null", "Object", "Missing", "accesskeyid"}) {
    EXPECT_EQ(extract_json_field(doc, key).error().message(), "Unable to extract field from JSON.");
  }
  EXPECT_FALSE(extract_json_field(nlohmann::json::parse(R"(["AccessKeyId"])"), "AccessKeyId"));
  EXPECT_EQ(IMDS_REGION_PATH(), "/2024-04-11/meta-data/placement/region");
  EXPECT_EQ(IMDS_SECURITY_CREDENTIALS_PATH(), "/2024-04-11/meta-data/iam/security-credentials");
}

class FixedAccount final : public AccountIdFetching {
 public:
  explicit FixedAccount(core::Result<std::string> account) : account_(std::move(account)) {}
  boost::asio::awaitable<core::Result<std::string>> fetch_aws_account_id() const override {
    ++calls;
    co_return account_;
  }
  mutable int calls = 0;

 private:
  core::Result<std::string> account_;
};

TEST(AwsLambda, BuildsTheFunctionArn) {
  struct Case {
    std::vector<std::string> environment;
    std::string result;  // the ARN, or the error
    bool ok;
    int account_calls;
  };
  const std::vector<Case> cases = {
      {{"AWS_LAMBDA_FUNCTION_NAME=f", "AWS_LAMBDA_FUNCTION_VERSION=$LATEST", "AWS_REGION=eu-1"},
       "arn:aws:lambda:eu-1:123:function:f",
       true,
       1},
      {{"AWS_LAMBDA_FUNCTION_NAME=f", "AWS_LAMBDA_FUNCTION_VERSION=$latest",
        "AWS_DEFAULT_REGION=us-2"},
       "arn:aws:lambda:us-2:123:function:f:$latest",
       true,
       1},
      {{"AWS_LAMBDA_FUNCTION_NAME=f", "AWS_LAMBDA_FUNCTION_VERSION=7",
        "AWS_REGION=", "AWS_DEFAULT_REGION=us-2"},
       "arn:aws:lambda::123:function:f:7",
       true,
       1},
      {{"AWS_LAMBDA_FUNCTION_VERSION=7", "AWS_REGION=r"},
       "environment variable not found",
       false,
       0},
      {{"AWS_LAMBDA_FUNCTION_NAME=f", "AWS_LAMBDA_FUNCTION_VERSION=7"},
       "environment variable not found",
       false,
       0},
      {{"AWS_LAMBDA_FUNCTION_NAME=\xff", "AWS_LAMBDA_FUNCTION_VERSION=7", "AWS_REGION=r"},
       "environment variable was not valid unicode",
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    FixedAccount account(std::string("123"));
    auto info = run(fetch_aws_lambda_info(core::FixedEnvironment(c.environment), account));
    EXPECT_EQ(info.has_value(), c.ok);
    EXPECT_EQ(info ? info->arn : info.error().message(), c.result);
    EXPECT_EQ(account.calls, c.account_calls);
  }
  FixedAccount failing(core::fail("sts down"));
  auto info = run(fetch_aws_lambda_info(
      core::FixedEnvironment(
          {"AWS_LAMBDA_FUNCTION_NAME=f", "AWS_LAMBDA_FUNCTION_VERSION=1", "AWS_REGION=r"}),
      failing));
  EXPECT_EQ(info.error().message(), "sts down");
}

TEST(AwsLambda, AccountComesFromASignedGetCallerIdentity) {
  testing::TestHttpServer sts;
  sts.on("/", ScriptedReply::text(
                  200,
                  "<GetCallerIdentityResponse><GetCallerIdentityResult><Arn>arn</Arn>"
                  "<UserId>U</UserId><Account>123456789012</Account></GetCallerIdentityResult>"
                  "</GetCallerIdentityResponse>",
                  "text/xml"));
  auto environment = std::make_shared<core::FixedEnvironment>(
      std::vector<std::string>{"AWS_ACCESS_KEY_ID=AKID", "AWS_SECRET_ACCESS_KEY=secret",
                               "AWS_DEFAULT_REGION=us-east-1", "AWS_REGION=eu-west-3"});
  StsAccountIdFetcher fetcher({.metadata_address = "127.0.0.1:1", .endpoint_url = sts.url("/")},
                              environment);
  EXPECT_EQ(run(fetcher.fetch_aws_account_id()).value(), "123456789012");
  const auto request = sts.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "Action=GetCallerIdentity&Version=2011-06-15");
  const std::string authorization(request.headers.get("authorization").value_or(""));
  EXPECT_EQ(authorization.rfind("AWS4-HMAC-SHA256 Credential=AKID/", 0), 0u) << authorization;
  EXPECT_NE(authorization.find("/eu-west-3/sts/aws4_request"), std::string::npos);

  EXPECT_FALSE(parse_get_caller_identity_account("<Account></Account>").has_value());
  EXPECT_FALSE(parse_get_caller_identity_account("<Account>12").has_value());
  EXPECT_EQ(lambda_function_arn("n", "$LATEST", "r", "a"), "arn:aws:lambda:r:a:function:n");
}

TEST(AwsDoubles, AnswerAsProgrammed) {
  MockAwsAssessmentGathering mock;
  EXPECT_CALL(mock, fetch_aws_ecs_metadata("uri"))
      .WillOnce(host::ReturnReady(core::Result<AwsEcsMetadata>(AwsEcsMetadata{"c", "t"})));
  EXPECT_CALL(mock, fetch_aws_ec2_metadata())
      .WillOnce(host::ReturnReady(core::Result<AwsEc2Metadata>(core::fail("no ec2"))));
  EXPECT_EQ(run(mock.fetch_aws_ecs_metadata("uri")).value().task_metadata, "t");
  EXPECT_EQ(run(mock.fetch_aws_ec2_metadata()).error().message(), "no ec2");
}

}  // namespace
}  // namespace kestro::assessment::aws
