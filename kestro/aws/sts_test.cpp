#include "kestro/aws/sts.hpp"

#include <gtest/gtest.h>

#include "kestro/aws/credentials.hpp"

namespace kestro::aws {
namespace {

using std::chrono::system_clock;

const auto kNow = system_clock::from_time_t(1440938160);  // 2015-08-30T12:36:00Z

RegionalCredentials from_environment(std::vector<std::string> extra = {}) {
  std::vector<std::string> entries = {
      "AWS_DEFAULT_REGION=eu-central-1", "AWS_ACCESS_KEY_ID=AKIDEXAMPLE",
      "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  entries.insert(entries.end(), extra.begin(), extra.end());
  return aws_env_credentials(core::FixedEnvironment(entries)).value();
}

std::vector<std::string> names(const std::vector<Header>& headers) {
  std::vector<std::string> out;
  out.reserve(headers.size());
  for (const auto& h : headers) {
    out.push_back(h.name);
  }
  return out;
}

TEST(StsGetCallerIdentityHeaders, FromRegionalCredentialsCarryExactlyTheSignatureHeaders) {
  const auto plain = from_environment();
  auto headers = sts_get_caller_identity_headers(plain.credentials, plain.region, kNow);
  ASSERT_TRUE(headers.has_value()) << headers.error().message();
  EXPECT_EQ(names(*headers), (std::vector<std::string>{"authorization", "x-amz-date"}));
  EXPECT_EQ((*headers)[1].value, "20150830T123600Z");
  EXPECT_TRUE((*headers)[0].value.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/eu-central-1/sts/aws4_request, "
      "SignedHeaders=host;x-amz-date, Signature="));

  const auto with_token = from_environment({"AWS_SESSION_TOKEN=the-session-token"});
  headers = sts_get_caller_identity_headers(with_token.credentials, with_token.region, kNow);
  ASSERT_TRUE(headers.has_value());
  EXPECT_EQ(names(*headers),
            (std::vector<std::string>{"authorization", "x-amz-date", "x-amz-security-token"}));
  EXPECT_EQ((*headers)[2].value, "the-session-token");
  EXPECT_NE((*headers)[0].value.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"),
            std::string::npos);
}

TEST(StsGetCallerIdentityHeaders, SignsThePostToTheRegionalEndpointWithTheFixedBody) {
  const auto env = from_environment();
  auto headers = sts_get_caller_identity_headers(env.credentials, env.region, kNow);
  ASSERT_TRUE(headers.has_value());
  // The same request spelled out: POST / to the regional host with the 43-byte body.
  ASSERT_EQ(kStsGetCallerIdentityBody.size(), 43u);
  SigningParams params;
  params.credentials = env.credentials;
  params.region = env.region;
  params.service_name = "sts";
  params.time = kNow;
  auto expected = sign_request(
      {"POST", "/", {{"Host", "sts.eu-central-1.amazonaws.com"}}, kStsGetCallerIdentityBody},
      params);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ((*headers)[0].value, expected->instructions.headers.back().value);
}

TEST(StsRegionalEndpoint, RefusesARegionThatCannotStandInAHostName) {
  EXPECT_EQ(sts_regional_endpoint("us-east-1").value(), "https://sts.us-east-1.amazonaws.com/");
  EXPECT_EQ(sts_regional_endpoint("cn-north-1", "amazonaws.com.cn").value(),
            "https://sts.cn-north-1.amazonaws.com.cn/");
  for (std::string_view region : {"", "us east", "evil.com/x", "a@b", "r?x", "r#", "r:1"}) {
    auto result = sts_regional_endpoint(region);
    ASSERT_FALSE(result.has_value()) << region;
    EXPECT_EQ(result.error().failure_line(),
              "Invalid signable request: the region cannot stand in a host name");
    const auto env = from_environment();
    EXPECT_FALSE(sts_get_caller_identity_headers(env.credentials, region, kNow).has_value());
  }
}

}  // namespace
}  // namespace kestro::aws
