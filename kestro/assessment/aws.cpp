#include "kestro/assessment/aws.hpp"

#include "kestro/assessment/helper.hpp"
#include "kestro/aws/credential_chain.hpp"
#include "kestro/aws/imds.hpp"
#include "kestro/aws/sigv4.hpp"
#include "kestro/aws/sts.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/net/status.hpp"
#include "kestro/net/url.hpp"

namespace kestro::assessment::aws {

namespace {

constexpr std::string_view kTarget = "kestro_assessment::aws";

class HelperMetadataReader final : public kestro::aws::MetadataReading {
 public:
  boost::asio::awaitable<core::Result<std::string>> get_metadata_text(
      net::HttpRequest request, std::chrono::milliseconds timeout) override {
    co_return co_await assessment::get_metadata_text(std::move(request),
                                                     static_cast<std::uint64_t>(timeout.count()));
  }
};

boost::asio::awaitable<core::Result<AwsEc2Metadata>> ec2_steps(kestro::aws::MetadataReading& reader,
                                                               const std::string& address) {
  KESTRO_CO_ASSIGN_OR_RETURN(const auto token,
                             co_await kestro::aws::fetch_imds_token(reader, address));
  KESTRO_CO_ASSIGN_OR_RETURN(
      const std::string document,
      co_await kestro::aws::get_imds_metadata(reader, address,
                                              "/latest/dynamic/instance-identity/document", token));
  AwsEc2Metadata out;
  out.instance_identity_document = core::base64_encode(document);
  KESTRO_CO_ASSIGN_OR_RETURN(
      out.instance_identity_document_signature,
      co_await kestro::aws::get_imds_metadata(
          reader, address, "/latest/dynamic/instance-identity/signature", token));
  co_return out;
}

boost::asio::awaitable<core::Result<std::string>> get_ecs_text(kestro::aws::MetadataReading& reader,
                                                               const std::string& url) {
  net::HttpRequest request;
  request.method = "GET";
  KESTRO_CO_ASSIGN_OR_RETURN(request.url, net::Url::parse(url));
  co_return co_await reader.get_metadata_text(std::move(request), kestro::aws::kMetadataTimeout);
}

core::Result<std::string> environment_text(const core::EnvironmentSource& environment,
                                           std::string_view name) {
  auto value = environment.get(name);
  if (!value) return core::fail("environment variable not found");
  if (!core::is_valid_utf8(*value)) return core::fail("environment variable was not valid unicode");
  return std::move(*value);
}

}  // namespace

std::shared_ptr<kestro::aws::MetadataReading> assessment_metadata_reader() {
  static const auto reader = std::make_shared<HelperMetadataReader>();
  return reader;
}

AwsAssessmentGatherer::AwsAssessmentGatherer(std::string metadata_address,
                                             std::shared_ptr<kestro::aws::MetadataReading> reader)
    : metadata_address_(std::move(metadata_address)), reader_(std::move(reader)) {}

boost::asio::awaitable<core::Result<AwsEc2Metadata>> AwsAssessmentGatherer::fetch_aws_ec2_metadata()
    const {
  KESTRO_INFO(kTarget, "Getting AWS EC2 assessment.");
  auto result = co_await ec2_steps(*reader_, metadata_address_);
  if (!result) {
    std::string message = "Failed to get AWS EC2 assessment: " + result.error().failure_line();
    KESTRO_WARN(kTarget, "{}", message);
    co_return core::fail(std::move(message));
  }
  co_return std::move(*result);
}

boost::asio::awaitable<core::Result<AwsEcsMetadata>> AwsAssessmentGatherer::fetch_aws_ecs_metadata(
    std::string uri) const {
  KESTRO_INFO(kTarget, "Getting AWS ECS assessment.");
  if (uri.empty()) {
    std::string message = "Failed to get AWS ECS assessment: ECS container metadata URI is empty";
    KESTRO_WARN(kTarget, "{}", message);
    co_return core::fail(std::move(message));
  }
  const std::string task_url = uri + "/task";
  AwsEcsMetadata out;
  for (const std::string* url : std::initializer_list<const std::string*>{&uri, &task_url}) {
    auto text = co_await get_ecs_text(*reader_, *url);
    if (!text) {
      KESTRO_WARN(kTarget, "Failed to get AWS ECS assessment: {}", text.error().failure_line());
      co_return core::unexpected(std::move(text).error());
    }
    (url == &uri ? out.container_metadata : out.task_metadata) = core::base64_encode(*text);
  }
  co_return out;
}

boost::asio::awaitable<bool> aws_platform_probe(
    std::string metadata_address, std::shared_ptr<kestro::aws::MetadataReading> reader) {
  auto token = co_await kestro::aws::fetch_imds_token(*reader, std::move(metadata_address));
  co_return token.has_value();
}

// Not a coroutine: the default reader is fetched here, outside any co_await.
boost::asio::awaitable<bool> aws_platform_probe(std::string metadata_address) {
  return aws_platform_probe(std::move(metadata_address), assessment_metadata_reader());
}

const std::string& IMDS_REGION_PATH() { return kestro::aws::imds_region_path(); }
const std::string& IMDS_SECURITY_CREDENTIALS_PATH() { return kestro::aws::imds_role_path(); }

core::Result<std::string> extract_json_field(const nlohmann::json& value, std::string_view key) {
  if (value.is_object()) {
    const auto member = value.find(key);
    if (member != value.end() && member->is_string()) return member->get<std::string>();
  }
  return core::fail("Unable to extract field from JSON.");
}

StsAccountIdFetcher::StsAccountIdFetcher(Settings settings,
                                         std::shared_ptr<const core::EnvironmentSource> environment,
                                         std::shared_ptr<kestro::aws::MetadataReading> reader)
    : settings_(std::move(settings)),
      environment_(std::move(environment)),
      reader_(std::move(reader)) {}

boost::asio::awaitable<core::Result<std::string>> StsAccountIdFetcher::fetch_aws_account_id()
    const {
  const core::EnvironmentSource& environment =
      environment_ ? *environment_ : core::process_environment();
  kestro::aws::CredentialChainSettings chain;
  chain.imds_address = settings_.metadata_address;
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto resolved, co_await kestro::aws::resolve_credentials(*reader_, chain, environment));
  if (auto region = environment.get("AWS_REGION"); region && !region->empty()) {
    resolved.region = std::move(*region);
  }
  std::string url;
  if (settings_.endpoint_url) {
    url = *settings_.endpoint_url;
  } else {
    KESTRO_CO_ASSIGN_OR_RETURN(url, kestro::aws::sts_regional_endpoint(resolved.region));
  }
  const std::string content_type = "application/x-www-form-urlencoded; charset=utf-8";
  kestro::aws::SigningParams params;
  params.credentials = resolved.credentials;
  params.region = resolved.region;
  params.service_name = "sts";
  params.time = std::chrono::system_clock::now();
  kestro::aws::SignableRequest signable{.method = "POST",
                                        .target = url,
                                        .headers = {{"content-type", content_type}},
                                        .body = kestro::aws::kStsGetCallerIdentityBody};
  auto signed_request = kestro::aws::sign_request(signable, params);
  if (!signed_request) {
    co_return core::unexpected(signed_request.error().context("Signing STS request failed"));
  }
  net::HttpRequest request;
  request.method = "POST";
  KESTRO_CO_ASSIGN_OR_RETURN(request.url, net::Url::parse(url));
  request.headers.set("content-type", content_type);
  for (const auto& header : signed_request->instructions.headers) {
    request.headers.set(header.name, header.value);
  }
  request.body = std::string(kestro::aws::kStsGetCallerIdentityBody);
  net::HttpClientConfig client_config;
  auto client = co_await net::HttpClient::create_async(std::move(client_config));
  if (!client) co_return core::unexpected(core::Error(client.error()));
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return core::unexpected(core::Error(response.error()));
  auto body = co_await response->bytes();
  if (!body) co_return core::unexpected(core::Error(body.error()));
  if (response->status() != 200) {
    co_return core::fail("STS GetCallerIdentity failed with HTTP status " +
                         net::status_text(response->status()));
  }
  co_return parse_get_caller_identity_account(*body);
}

core::Result<std::string> parse_get_caller_identity_account(std::string_view xml) {
  constexpr std::string_view kOpen = "<Account>";
  constexpr std::string_view kClose = "</Account>";
  const auto start = xml.find(kOpen);
  if (start != std::string_view::npos) {
    const auto begin = start + kOpen.size();
    const auto end = xml.find(kClose, begin);
    if (end != std::string_view::npos) {
      const std::string_view account = xml.substr(begin, end - begin);
      const bool digits =
          !account.empty() && account.find_first_not_of("0123456789") == std::string_view::npos;
      if (digits) return std::string(account);
    }
  }
  return core::fail("STS GetCallerIdentity answer carries no account");
}

std::string lambda_function_arn(std::string name, std::string version, std::string region,
                                std::string account) {
  std::string arn = "arn:aws:lambda:" + region + ":" + account + ":function:" + name;
  if (version != "$LATEST") arn += ":" + version;
  return arn;
}

boost::asio::awaitable<core::Result<AwsLambdaInfo>> fetch_aws_lambda_info(
    const core::EnvironmentSource& environment, const AccountIdFetching& accounts) {
  KESTRO_CO_ASSIGN_OR_RETURN(std::string name,
                             environment_text(environment, "AWS_LAMBDA_FUNCTION_NAME"));
  KESTRO_CO_ASSIGN_OR_RETURN(std::string version,
                             environment_text(environment, "AWS_LAMBDA_FUNCTION_VERSION"));
  auto region = environment_text(environment, "AWS_REGION");
  if (!region) region = environment_text(environment, "AWS_DEFAULT_REGION");
  if (!region) co_return core::unexpected(std::move(region).error());
  KESTRO_CO_ASSIGN_OR_RETURN(std::string account, co_await accounts.fetch_aws_account_id());
  co_return AwsLambdaInfo{lambda_function_arn(std::move(name), std::move(version),
                                              std::move(*region), std::move(account))};
}

}  // namespace kestro::assessment::aws

namespace kestro::assessment {

boost::asio::awaitable<core::Result<AwsEc2Metadata>> ready(core::Result<AwsEc2Metadata> value) {
  co_return value;
}

boost::asio::awaitable<core::Result<AwsEcsMetadata>> ready(core::Result<AwsEcsMetadata> value) {
  co_return value;
}

}  // namespace kestro::assessment
