#include "kestro/assessment/aws_sts.hpp"

#include "kestro/aws/credential_chain.hpp"
#include "kestro/aws/sts.hpp"
#include "kestro/core/log.hpp"

namespace kestro::assessment::aws {

namespace {

boost::asio::awaitable<core::Result<StsGetCallerIdentityRequestParameters>> sign_steps(
    const StsSettings& settings, const core::EnvironmentSource& environment,
    std::chrono::system_clock::time_point now, kestro::aws::MetadataReading& reader) {
  kestro::aws::CredentialChainSettings chain;
  chain.sources = settings.agent_proxy_deployment_model == types::DeploymentModel::EcsFargate
                      ? kestro::aws::CredentialSources::EcsContainerEndpoint
                      : kestro::aws::CredentialSources::EnvironmentThenInstanceRole;
  chain.aws_region = settings.aws_region;
  chain.aws_default_region = settings.aws_default_region;
  chain.aws_container_credentials_relative_url = settings.aws_container_credentials_relative_url;
  chain.aws_container_credentials_full_url = settings.aws_container_credentials_full_url;
  chain.imds_address = settings.metadata_address;
  chain.ecs_credentials_address = settings.ecs_credentials_address;
  KESTRO_CO_ASSIGN_OR_RETURN(auto resolved,
                             co_await kestro::aws::resolve_credentials(reader, chain, environment));
  KESTRO_CO_ASSIGN_OR_RETURN(auto headers, kestro::aws::sts_get_caller_identity_headers(
                                               resolved.credentials, resolved.region, now));
  StsGetCallerIdentityRequestParameters out;
  for (auto& header : headers) out.headers[std::move(header.name)] = std::move(header.value);
  out.region = std::move(resolved.region);
  co_return out;
}

}  // namespace

boost::asio::awaitable<core::Result<StsGetCallerIdentityRequestParameters>>
generate_sts_request_parameters(const StsSettings& settings,
                                const core::EnvironmentSource& environment,
                                std::chrono::system_clock::time_point now,
                                std::shared_ptr<kestro::aws::MetadataReading> reader) {
  auto result = co_await sign_steps(settings, environment, now, *reader);
  if (!result) {
    co_return core::fail("Unable to generate AWS STS GetCallerIdentity request parameters: " +
                         result.error().failure_line());
  }
  co_return std::move(*result);
}

// Not a coroutine: the default reader is fetched here, outside any co_await.
boost::asio::awaitable<core::Result<StsGetCallerIdentityRequestParameters>>
generate_sts_request_parameters(const StsSettings& settings,
                                const core::EnvironmentSource& environment,
                                std::chrono::system_clock::time_point now) {
  return generate_sts_request_parameters(settings, environment, now, assessment_metadata_reader());
}

StsParametersSlot::StsParametersSlot(std::shared_ptr<core::Clock> clock)
    : clock_(std::move(clock)) {}

boost::asio::awaitable<std::optional<StsGetCallerIdentityRequestParameters>>
StsParametersSlot::get_sts() {
  auto guard = co_await lock_.read();
  if (entry_ && entry_->expires_at >= clock_->system_now()) co_return entry_->value;
  co_return std::nullopt;
}

boost::asio::awaitable<void> StsParametersSlot::set_sts(
    StsGetCallerIdentityRequestParameters value) {
  auto guard = co_await lock_.write();
  entry_ = Entry{std::move(value), clock_->system_now() + kStsParametersLifetime};
}

boost::asio::awaitable<core::Result<std::optional<StsGetCallerIdentityRequestParameters>>>
get_sts_request_parameters(const StsStep& step, const StsSettings& settings,
                           const core::EnvironmentSource& environment) {
  using Out = std::optional<StsGetCallerIdentityRequestParameters>;
  if (!co_await step.platform_is_aws()) co_return Out();
  if (auto stored = co_await step.store->get_sts()) co_return Out(std::move(*stored));
  if (!co_await step.gate->attempt_allowed()) co_return Out();
  KESTRO_INFO("kestro_assessment::gather", "Getting AWS STS request parameters.");
  auto result = co_await generate_sts_request_parameters(settings, environment,
                                                         step.clock->system_now(), step.reader);
  co_await step.gate->record_attempt(result.has_value());
  if (!result) co_return core::unexpected(std::move(result).error());
  co_await step.store->set_sts(*result);
  co_return Out(std::move(*result));
}

}  // namespace kestro::assessment::aws
