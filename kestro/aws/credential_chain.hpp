#pragma once

// The small credential chain behind the STS attestation: on ECS Fargate the container credentials
// endpoint alone; everywhere else the environment first, then the instance role.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "kestro/aws/credential_documents.hpp"
#include "kestro/aws/credentials.hpp"
#include "kestro/aws/metadata.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/result.hpp"

namespace kestro::aws {

enum class CredentialSources {
  // The environment, then the instance role (every deployment but ECS Fargate).
  EnvironmentThenInstanceRole,
  // The ECS container credentials endpoint only (ECS Fargate).
  EcsContainerEndpoint,
};

struct CredentialChainSettings {
  CredentialSources sources = CredentialSources::EnvironmentThenInstanceRole;
  std::optional<std::string> aws_region;
  std::optional<std::string> aws_default_region;
  std::optional<std::string> aws_container_credentials_relative_url;
  std::optional<std::string> aws_container_credentials_full_url;
  // host[:port] of the instance metadata service and of the container credentials endpoint.
  std::string imds_address = std::string(kDefaultImdsAddress);
  std::string ecs_credentials_address = std::string(kDefaultEcsCredentialsAddress);
};

// GET the container credentials endpoint (200 ms) and read its answer; the region is
// `aws_region`, else `aws_default_region`. Every failure reads "No metadata for STS role
// attestation found in ECS Fargate. Reason: " + the failure's text + ")".
boost::asio::awaitable<core::Result<RegionalCredentials>> ecs_container_credentials(
    MetadataReading& reader, CredentialChainSettings settings);

// Under one session token: the region, the role name, then the role's credentials document
// (each read as returned, untrimmed). Failures pass through unchanged.
boost::asio::awaitable<core::Result<RegionalCredentials>> instance_role_credentials(
    MetadataReading& reader, std::string imds_address);

// The chain. For EnvironmentThenInstanceRole a failure of the environment is not reported: it
// only moves on to the instance role, whose failure is the result.
boost::asio::awaitable<core::Result<RegionalCredentials>> resolve_credentials(
    MetadataReading& reader, CredentialChainSettings settings,
    const core::EnvironmentSource& environment);

}  // namespace kestro::aws
