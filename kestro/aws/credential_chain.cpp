#include "kestro/aws/credential_chain.hpp"

#include "kestro/aws/imds.hpp"
#include "kestro/net/url.hpp"

namespace kestro::aws {

namespace {

boost::asio::awaitable<core::Result<RegionalCredentials>> ecs_steps(
    MetadataReading& reader, const CredentialChainSettings& settings) {
  KESTRO_CO_ASSIGN_OR_RETURN(
      const std::string url,
      ecs_container_credentials_url(settings.ecs_credentials_address,
                                    settings.aws_container_credentials_relative_url,
                                    settings.aws_container_credentials_full_url));
  net::HttpRequest request;
  request.method = "GET";
  KESTRO_CO_ASSIGN_OR_RETURN(request.url, net::Url::parse(url));
  KESTRO_CO_ASSIGN_OR_RETURN(const std::string text, co_await reader.get_metadata_text(
                                                         std::move(request), kMetadataTimeout));
  KESTRO_CO_ASSIGN_OR_RETURN(auto ecs, read_ecs_container_credentials(text));
  KESTRO_CO_ASSIGN_OR_RETURN(std::string region,
                             ecs_region(settings.aws_region, settings.aws_default_region));
  co_return RegionalCredentials{to_credentials(std::move(ecs)), std::move(region)};
}

}  // namespace

boost::asio::awaitable<core::Result<RegionalCredentials>> ecs_container_credentials(
    MetadataReading& reader, CredentialChainSettings settings) {
  auto result = co_await ecs_steps(reader, settings);
  if (!result) {
    co_return core::fail("No metadata for STS role attestation found in ECS Fargate. Reason: " +
                         result.error().failure_line() + ")");
  }
  co_return std::move(*result);
}

boost::asio::awaitable<core::Result<RegionalCredentials>> instance_role_credentials(
    MetadataReading& reader, std::string imds_address) {
  KESTRO_CO_ASSIGN_OR_RETURN(const Secret token, co_await fetch_imds_token(reader, imds_address));
  KESTRO_CO_ASSIGN_OR_RETURN(
      std::string region,
      co_await get_imds_metadata(reader, imds_address, imds_region_path(), token));
  KESTRO_CO_ASSIGN_OR_RETURN(
      const std::string role,
      co_await get_imds_metadata(reader, imds_address, imds_role_path(), token));
  KESTRO_CO_ASSIGN_OR_RETURN(
      const std::string document,
      co_await get_imds_metadata(reader, imds_address, imds_role_path() + "/" + role, token));
  KESTRO_CO_ASSIGN_OR_RETURN(Credentials credentials, read_instance_role_credentials(document));
  co_return RegionalCredentials{std::move(credentials), std::move(region)};
}

boost::asio::awaitable<core::Result<RegionalCredentials>> resolve_credentials(
    MetadataReading& reader, CredentialChainSettings settings,
    const core::EnvironmentSource& environment) {
  if (settings.sources == CredentialSources::EcsContainerEndpoint) {
    co_return co_await ecs_container_credentials(reader, std::move(settings));
  }
  if (auto from_environment = aws_env_credentials(environment)) {
    co_return std::move(*from_environment);
  }
  co_return co_await instance_role_credentials(reader, std::move(settings.imds_address));
}

}  // namespace kestro::aws
