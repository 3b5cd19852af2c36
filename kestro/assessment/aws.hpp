#pragma once

// The AWS sources (log target kestro_assessment::aws): the EC2 instance identity document and
// its signature through the session-token form of the instance metadata service, the ECS
// container and task metadata, the running Lambda function's ARN, and the platform probe.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/assessment/records.hpp"
#include "kestro/aws/credential_documents.hpp"
#include "kestro/aws/metadata.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/result.hpp"

namespace kestro::assessment::aws {

// The published link-local address of the instance metadata service (host only).
inline constexpr std::string_view kDefaultMetadataAddress = kestro::aws::kDefaultImdsAddress;

// The AWS metadata reader over the assessment's one metadata client (get_metadata_text).
std::shared_ptr<kestro::aws::MetadataReading> assessment_metadata_reader();

class AwsAssessmentGathering {
 public:
  virtual ~AwsAssessmentGathering() = default;
  // The instance identity document (Base64) and its signature, or an error.
  virtual boost::asio::awaitable<core::Result<AwsEc2Metadata>> fetch_aws_ec2_metadata() const = 0;
  // The container metadata at `uri` and the task metadata at `uri` + "/task" (both Base64), or
  // an error; an empty `uri` fails without a request.
  virtual boost::asio::awaitable<core::Result<AwsEcsMetadata>> fetch_aws_ecs_metadata(
      std::string uri) const = 0;
};

// The production source over the instance metadata service at `metadata_address` (host[:port]).
class AwsAssessmentGatherer final : public AwsAssessmentGathering {
 public:
  explicit AwsAssessmentGatherer(
      std::string metadata_address = std::string(kDefaultMetadataAddress),
      std::shared_ptr<kestro::aws::MetadataReading> reader = assessment_metadata_reader());

  const std::string& metadata_address() const { return metadata_address_; }

  // Token, document, then signature under the same token. Any failure is logged at warn level
  // and returned as "Failed to get AWS EC2 assessment: " + the cause.
  boost::asio::awaitable<core::Result<AwsEc2Metadata>> fetch_aws_ec2_metadata() const override;
  // An empty URI: "Failed to get AWS ECS assessment: ECS container metadata URI is empty". A
  // failed request is logged with that prefix and returned as its own error.
  boost::asio::awaitable<core::Result<AwsEcsMetadata>> fetch_aws_ecs_metadata(
      std::string uri) const override;

 private:
  std::string metadata_address_;
  std::shared_ptr<kestro::aws::MetadataReading> reader_;
};

// True exactly when the instance metadata service hands out a session token; never fails.
boost::asio::awaitable<bool> aws_platform_probe(
    std::string metadata_address, std::shared_ptr<kestro::aws::MetadataReading> reader);
// The same with assessment_metadata_reader().
boost::asio::awaitable<bool> aws_platform_probe(std::string metadata_address);

// "/2024-04-11/meta-data/placement/region" and "/2024-04-11/meta-data/iam/security-credentials".
const std::string& IMDS_REGION_PATH();
const std::string& IMDS_SECURITY_CREDENTIALS_PATH();

// A copy of the string member `key` of the object `value`, else "Unable to extract field from
// JSON.".
core::Result<std::string> extract_json_field(const nlohmann::json& value, std::string_view key);

// The account of the process's own AWS credentials, as STS GetCallerIdentity reports it.
class AccountIdFetching {
 public:
  virtual ~AccountIdFetching() = default;
  virtual boost::asio::awaitable<core::Result<std::string>> fetch_aws_account_id() const = 0;
};

// Signs GetCallerIdentity with the credentials of the environment (else the instance role) and
// sends it to the regional STS endpoint; the region is "AWS_REGION", else the credential chain's.
class StsAccountIdFetcher final : public AccountIdFetching {
 public:
  struct Settings {
    std::string metadata_address = std::string(kDefaultMetadataAddress);
    // Replaces the regional endpoint (tests).
    std::optional<std::string> endpoint_url{};
  };
  explicit StsAccountIdFetcher(
      Settings settings, std::shared_ptr<const core::EnvironmentSource> environment = nullptr,
      std::shared_ptr<kestro::aws::MetadataReading> reader = assessment_metadata_reader());
  StsAccountIdFetcher() : StsAccountIdFetcher(Settings{}) {}

  boost::asio::awaitable<core::Result<std::string>> fetch_aws_account_id() const override;

 private:
  Settings settings_;
  std::shared_ptr<const core::EnvironmentSource> environment_;
  std::shared_ptr<kestro::aws::MetadataReading> reader_;
};

// The text of the first <Account> element of a GetCallerIdentity answer, else an error.
core::Result<std::string> parse_get_caller_identity_account(std::string_view xml);

// "arn:aws:lambda:" + region + ":" + account + ":function:" + name, then ":" + version unless the
// version is exactly "$LATEST".
std::string lambda_function_arn(std::string name, std::string version, std::string region,
                                std::string account);

// The function's ARN from "AWS_LAMBDA_FUNCTION_NAME", "AWS_LAMBDA_FUNCTION_VERSION", "AWS_REGION"
// (else "AWS_DEFAULT_REGION") and the account. A variable that is unset or not UTF-8 ends it with
// "environment variable not found" or "environment variable was not valid unicode".
boost::asio::awaitable<core::Result<AwsLambdaInfo>> fetch_aws_lambda_info(
    const core::EnvironmentSource& environment, const AccountIdFetching& accounts);

}  // namespace kestro::assessment::aws

namespace kestro::assessment {

// Completed results, for doubles that answer at once.
boost::asio::awaitable<core::Result<AwsEc2Metadata>> ready(core::Result<AwsEc2Metadata> value);
boost::asio::awaitable<core::Result<AwsEcsMetadata>> ready(core::Result<AwsEcsMetadata> value);

}  // namespace kestro::assessment
