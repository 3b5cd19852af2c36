#pragma once

// The cloud, environment and identity-token records of an assessment, and their JSON forms:
// compact, members in declaration order, the parts marked "left out" written neither as key nor
// as value when absent, string maps in byte order of their keys. The host and Kerberos records
// live beside their sources (host/host_assessment.hpp, kerberos/kerberos_assessment.hpp).

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/assessment/kerberos/kerberos_assessment.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/result.hpp"

namespace kestro::assessment {

// A map of strings, kept in byte order of its keys.
using StringMap = std::map<std::string, std::string>;

// The instance identity document (Base64 of the service's text) and its signature (as returned).
// Written straight into the AWS object, without a key of its own.
struct AwsEc2Metadata {
  std::string instance_identity_document;
  std::string instance_identity_document_signature;

  friend bool operator==(const AwsEc2Metadata&, const AwsEc2Metadata&) = default;
};

// {"containerMetadata", "taskMetadata"}: both Base64 of the endpoint's texts.
struct AwsEcsMetadata {
  std::string container_metadata;
  std::string task_metadata;

  friend bool operator==(const AwsEcsMetadata&, const AwsEcsMetadata&) = default;
};

// {"arn"}: the running Lambda function's ARN.
struct AwsLambdaInfo {
  std::string arn;

  friend bool operator==(const AwsLambdaInfo&, const AwsLambdaInfo&) = default;
};

// {"headers", "region"}: the headers a Signature Version 4 signature adds to an STS
// GetCallerIdentity request, and the region it was signed for. The request is never sent here.
struct StsGetCallerIdentityRequestParameters {
  StringMap headers;
  std::string region;

  friend bool operator==(const StsGetCallerIdentityRequestParameters&,
                         const StsGetCallerIdentityRequestParameters&) = default;
};

// The value of "aws": each part written only when gathered, in this order; none gives "{}".
struct AwsAssessment {
  std::optional<AwsEc2Metadata> ec2;
  std::optional<AwsEcsMetadata> ecs;
  std::optional<AwsLambdaInfo> lambda;
  std::optional<StsGetCallerIdentityRequestParameters> sts_get_caller_identity;

  friend bool operator==(const AwsAssessment&, const AwsAssessment&) = default;
};

// The answer of the Azure attested-document endpoint.
struct AzureAttestedMetadataResponse {
  std::string encoding;
  std::string signature;

  friend bool operator==(const AzureAttestedMetadataResponse&,
                         const AzureAttestedMetadataResponse&) = default;
};

// The answer with the nonce it was made for: {"encoding", "signature", "nonce"} in one object.
struct AzureAttestationMetadata {
  AzureAttestedMetadataResponse attested_metadata;
  std::string nonce;

  friend bool operator==(const AzureAttestationMetadata&,
                         const AzureAttestationMetadata&) = default;
};

// The value of "azure": {"attested_document": {...}}.
struct AzureAttestedDocument {
  AzureAttestationMetadata attested_document;

  friend bool operator==(const AzureAttestedDocument&, const AzureAttestedDocument&) = default;
};

// The value of "os": {"environment": {...}}.
struct OsAssessments {
  StringMap environment;

  friend bool operator==(const OsAssessments&, const OsAssessments&) = default;
};

// The value of "kestroCusp": {"kerberos": document or null}.
struct KestroCuspAssessment {
  std::optional<KerberosAssessment> kerberos;

  friend bool operator==(const KestroCuspAssessment&, const KestroCuspAssessment&) = default;
};

// The value of "github", "gitlab", "gcp", "terraform" and "oidc": {"identityToken"}.
struct OidcTokenWorkloadAssessment {
  std::string identity_token;

  friend bool operator==(const OidcTokenWorkloadAssessment&,
                         const OidcTokenWorkloadAssessment&) = default;
};

// The JSON values of the records, members in the order above.
nlohmann::ordered_json json_value(const StringMap& map);
nlohmann::ordered_json json_value(const AwsEcsMetadata& ecs);
nlohmann::ordered_json json_value(const AwsLambdaInfo& lambda);
nlohmann::ordered_json json_value(const StsGetCallerIdentityRequestParameters& sts);
nlohmann::ordered_json json_value(const AwsAssessment& aws);
nlohmann::ordered_json json_value(const AzureAttestationMetadata& metadata);
nlohmann::ordered_json json_value(const AzureAttestedDocument& azure);
nlohmann::ordered_json json_value(const OsAssessments& os);
nlohmann::ordered_json json_value(const KestroCuspAssessment& cusp);
nlohmann::ordered_json json_value(const OidcTokenWorkloadAssessment& token);
// An absent record is written as null.
template <class T>
nlohmann::ordered_json json_value(const std::optional<T>& value) {
  return value ? json_value(*value) : nlohmann::ordered_json(nullptr);
}
// A free JSON value (the "k8s" member), unchanged: its objects are already in byte order.
nlohmann::ordered_json json_value(const nlohmann::json& free_value);

// The variables the environment record reports, in this order.
inline constexpr std::array<std::string_view, 5> ENVIRONMENT_VARIABLES = {
    "CLIENT_WORKLOAD_ID", "K8S_POD_NAME", "K8S_NAMESPACE", "KUBERNETES_PROVIDER_ID",
    "KESTRO_RESOURCE_SET_ID"};

// Moves on whenever this thread finds the process environment's listed variables changed; the
// same number means the same values of them for this thread.
std::uint64_t process_environment_generation();

// The environment record: each listed variable that is set to valid UTF-8 (empty included), then
// "KESTRO_RESOURCE_SET_ID" set to `resource_set_id` when one is given.
StringMap environment_assessment(const core::EnvironmentSource& environment,
                                 std::optional<std::string> resource_set_id);

// Reads the Azure answer: an object with the string members "encoding" and "signature" (others
// skipped; missing, repeated or mistyped ones fail), then only white space. The error is the JSON
// reader's text with its position.
core::Result<AzureAttestedMetadataResponse> read_azure_attested_metadata_response(
    std::string_view text);

}  // namespace kestro::assessment
