#pragma once

// The signed STS GetCallerIdentity request parameters by which an assessment attests the AWS role
// the agent runs under: the credentials found on the machine sign the request, and its headers
// and region travel in the assessment. The request itself is never sent.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestro/assessment/aws.hpp"
#include "kestro/assessment/records.hpp"
#include "kestro/aws/metadata.hpp"
#include "kestro/core/async_rw_lock.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/result.hpp"
#include "kestro/types/config_values.hpp"

namespace kestro::assessment::aws {

// How long signed parameters are served from the STS slot.
inline constexpr std::chrono::seconds kStsParametersLifetime{840};

// What the STS step reads of the assessment settings, and where the metadata services are.
struct StsSettings {
  std::optional<types::DeploymentModel> agent_proxy_deployment_model{};
  std::optional<std::string> aws_region{};
  std::optional<std::string> aws_default_region{};
  std::optional<std::string> aws_container_credentials_relative_url{};
  std::optional<std::string> aws_container_credentials_full_url{};
  // host[:port] of the instance metadata service and of the ECS container credentials endpoint.
  std::string metadata_address = std::string(kDefaultMetadataAddress);
  std::string ecs_credentials_address = std::string(kestro::aws::kDefaultEcsCredentialsAddress);
};

// Finds credentials (ecs_fargate: the container credentials endpoint only; otherwise the
// environment, then the instance role) and signs the request at `now`. Every failure reads
// "Unable to generate AWS STS GetCallerIdentity request parameters: " + the cause.
boost::asio::awaitable<core::Result<StsGetCallerIdentityRequestParameters>>
generate_sts_request_parameters(const StsSettings& settings,
                                const core::EnvironmentSource& environment,
                                std::chrono::system_clock::time_point now,
                                std::shared_ptr<kestro::aws::MetadataReading> reader);
// The same with assessment_metadata_reader().
boost::asio::awaitable<core::Result<StsGetCallerIdentityRequestParameters>>
generate_sts_request_parameters(const StsSettings& settings,
                                const core::EnvironmentSource& environment,
                                std::chrono::system_clock::time_point now);

// The slot that keeps the last signed parameters for kStsParametersLifetime.
class StsParametersStore {
 public:
  virtual ~StsParametersStore() = default;
  // A copy of the stored value while its expiry is not earlier than now.
  virtual boost::asio::awaitable<std::optional<StsGetCallerIdentityRequestParameters>>
  get_sts() = 0;
  // Stores `value` until now + kStsParametersLifetime, replacing what was there.
  virtual boost::asio::awaitable<void> set_sts(StsGetCallerIdentityRequestParameters value) = 0;
};

// One entry behind an asynchronous reader-writer lock, timed on the wall clock.
class StsParametersSlot final : public StsParametersStore {
 public:
  explicit StsParametersSlot(std::shared_ptr<core::Clock> clock = core::system_clock());
  boost::asio::awaitable<std::optional<StsGetCallerIdentityRequestParameters>> get_sts() override;
  boost::asio::awaitable<void> set_sts(StsGetCallerIdentityRequestParameters value) override;

 private:
  struct Entry {
    StsGetCallerIdentityRequestParameters value;
    core::Clock::SystemTime expires_at;
  };
  std::shared_ptr<core::Clock> clock_;
  core::AsyncRwLock lock_;
  std::optional<Entry> entry_;
};

// The attempt gate of a source: whether an attempt may be made now, and the outcome of one.
class AttemptGate {
 public:
  virtual ~AttemptGate() = default;
  virtual boost::asio::awaitable<bool> attempt_allowed() = 0;
  virtual boost::asio::awaitable<void> record_attempt(bool succeeded) = 0;
};

struct StsStep {
  // Whether the platform is AWS (running the detection first when it has not run yet).
  std::function<boost::asio::awaitable<bool>()> platform_is_aws{};
  StsParametersStore* store = nullptr;
  AttemptGate* gate = nullptr;
  std::shared_ptr<core::Clock> clock = core::system_clock();
  std::shared_ptr<kestro::aws::MetadataReading> reader = assessment_metadata_reader();
};

// Not AWS: none. A fresh stored value: a copy of it. A gate that holds attempts back: none,
// silently. Otherwise logs "Getting AWS STS request parameters." (kestro_assessment::gather),
// generates, records the outcome at the gate and stores a success.
boost::asio::awaitable<core::Result<std::optional<StsGetCallerIdentityRequestParameters>>>
get_sts_request_parameters(const StsStep& step, const StsSettings& settings,
                           const core::EnvironmentSource& environment);

}  // namespace kestro::assessment::aws
