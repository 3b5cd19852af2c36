#pragma once

// The credential documents of the metadata services, and the addresses and region rules that
// go with them.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "kestro/aws/credentials.hpp"
#include "kestro/aws/secret.hpp"
#include "kestro/core/result.hpp"

namespace kestro::aws {

// The published link-local addresses (host[:port], no scheme) of the EC2 instance metadata
// service and of the ECS container credentials endpoint.
inline constexpr std::string_view kDefaultImdsAddress = "169.254.169.254";
inline constexpr std::string_view kDefaultEcsCredentialsAddress = "169.254.170.2";

// The metadata API date of the instance-role paths.
inline constexpr std::string_view kImdsApiVersion = "2024-04-11";
// "/2024-04-11/meta-data/placement/region" and "/2024-04-11/meta-data/iam/security-credentials".
const std::string& imds_region_path();
const std::string& imds_role_path();

// The answer of the ECS container credentials endpoint. "Token" may be missing or null; the four
// other members are required strings; other members are skipped; a member given twice fails.
struct EcsContainerCredentials {
  std::string role_arn;
  std::string access_key_id;
  Secret secret_access_key;
  std::optional<Secret> token;
  std::string expiration;

  friend bool operator==(const EcsContainerCredentials&, const EcsContainerCredentials&) = default;
};

std::ostream& operator<<(std::ostream& out, const EcsContainerCredentials& value);

// Reads the endpoint's JSON text; a failure carries the JSON reader's message.
core::Result<EcsContainerCredentials> read_ecs_container_credentials(std::string_view text);

// The signing credentials of an ECS answer ("RoleArn" and "Expiration" are dropped).
Credentials to_credentials(EcsContainerCredentials&& ecs);

// Reads the instance role's credentials document: "AccessKeyId", "SecretAccessKey" and "Token",
// all three required strings. A text that is not JSON fails with the JSON reader's message; a
// member that is missing or not a string fails with "Unable to extract field from JSON.".
core::Result<Credentials> read_instance_role_credentials(std::string_view text);

// "http://" + `address` + the relative setting when present (joined without a separator);
// otherwise the full setting as it stands; with neither, "Neither
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set".
core::Result<std::string> ecs_container_credentials_url(std::string_view address,
                                                        const std::optional<std::string>& relative,
                                                        const std::optional<std::string>& full);

// `aws_region` when present, else `aws_default_region`, else "No AWS region found in
// environment".
core::Result<std::string> ecs_region(const std::optional<std::string>& aws_region,
                                     const std::optional<std::string>& aws_default_region);

}  // namespace kestro::aws
