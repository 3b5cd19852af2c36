#pragma once

// The platform gathering (log target kestro_assessment::gather): the agent assessment of one run,
// made of the Kerberos attested document, the EC2 instance identity document, the signed STS
// request parameters, the Azure attested document, the environment and the caller's identity
// token. Each cached source step tests its platform, then its cache slot, then its back-off, and
// only then asks the source, with no lock held while it is asked.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestro/assessment/aws.hpp"
#include "kestro/assessment/azure.hpp"
#include "kestro/assessment/cache.hpp"
#include "kestro/assessment/cache_backoff.hpp"
#include "kestro/assessment/documents.hpp"
#include "kestro/assessment/gather_settings.hpp"
#include "kestro/assessment/kerberos/kerberos_assessment.hpp"
#include "kestro/assessment/platform_detection.hpp"
#include "kestro/aws/metadata.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/result.hpp"
#include "kestro/net/url.hpp"

namespace kestro::assessment {

// The Kerberos source for one Agent Controller URL.
using KerberosSourceFactory =
    std::function<std::shared_ptr<const kerberos::KerberosAssessmentGathering>(net::Url)>;

// The process's gatherer: the sources, the detection state and one back-off record per source.
class AssessmentGatherer {
 public:
  struct Sources {
    std::shared_ptr<const aws::AwsAssessmentGathering> aws;
    std::shared_ptr<const azure::AzureAssessmentGathering> azure;
    KerberosSourceFactory kerberos;
    // Where the STS step reads instance-role credentials and the region.
    std::string aws_metadata_address = std::string(kInstanceMetadataAddress);
    std::shared_ptr<kestro::aws::MetadataReading> metadata_reader;
  };

  AssessmentGatherer(Sources sources, std::unique_ptr<PlatformDetectionState> detection);
  AssessmentGatherer(const AssessmentGatherer&) = delete;
  AssessmentGatherer& operator=(const AssessmentGatherer&) = delete;

  const Sources& sources() const { return sources_; }
  PlatformDetectionState& detection() { return *detection_; }
  const std::shared_ptr<core::Clock>& clock() const { return detection_->clock(); }

  // Back-off records, one per source; each has its own lock. The clock is the detection's.
  BackoffSlot ec2_backoff;
  BackoffSlot ecs_backoff;
  BackoffSlot lambda_backoff;
  BackoffSlot azure_backoff;
  BackoffSlot sts_backoff;
  BackoffSlot kerberos_backoff;

 private:
  Sources sources_;
  std::unique_ptr<PlatformDetectionState> detection_;
};

// The production sources over the instance metadata service at `metadata_address`.
AssessmentGatherer::Sources production_sources(
    std::string metadata_address = std::string(kInstanceMetadataAddress));

// A step's outcome: a value, nothing (platform, back-off or the step's own condition said no),
// or the fetch's error.
template <class T>
using StepResult = core::Result<std::optional<T>>;

boost::asio::awaitable<StepResult<KerberosAssessment>> gather_kerberos_assessment(
    AssessmentGatherer& gatherer, const AssessmentCache& cache, net::Url agent_controller_url);
boost::asio::awaitable<StepResult<AwsEc2Metadata>> gather_aws_ec2_metadata(
    AssessmentGatherer& gatherer, const AssessmentCache& cache);
// Nothing unless the deployment model is vm, ecs_fargate or lambda_container.
boost::asio::awaitable<StepResult<StsGetCallerIdentityRequestParameters>> gather_sts_for_deployment(
    AssessmentGatherer& gatherer, const core::EnvironmentSource& environment,
    const AssessmentSettings& settings, const AssessmentCache& cache);
boost::asio::awaitable<StepResult<AzureAttestationMetadata>> gather_azure_metadata(
    AssessmentGatherer& gatherer, const AssessmentCache& cache);

// The agent assessment of one run, the steps one after another; a failed source is logged and
// left absent. Never fails.
boost::asio::awaitable<AgentAssessment> gather_platform_assessments(
    const AssessmentCache& cache, AssessmentGatherer& gatherer,
    const core::EnvironmentSource& environment, const AssessmentSettings& settings);

// The same agent assessment as a plain call, when no step has to wait: each step's platform is
// known without a detection run, and its cache slot holds a fresh value or its back-off keeps the
// source from being asked. None otherwise (a source is due to be asked, a detection run is due, a
// lock is held); then nothing has been logged or changed, and gather_platform_assessments does
// the work.
// How long such an answer stays what a new call would give, while assessment_change_generation
// and the environment stay where they were before it: until the earliest expiry of the entries it
// read and, while no platform is recorded, until the detection run is due again. A back-off that
// kept a source from being asked ends in time of its own, so such an answer is not lasting.
struct NowValidity {
  core::Clock::SystemTime until = core::Clock::SystemTime::max();
  std::optional<core::Clock::SteadyTime> detection_until;
  bool lasting = true;
};
//
// `validity`, when not null, is narrowed to the answer's.
std::optional<AgentAssessment> try_gather_platform_assessments(
    const AssessmentCache& cache, AssessmentGatherer& gatherer,
    const core::EnvironmentSource& environment, const AssessmentSettings& settings,
    NowValidity* validity = nullptr);

}  // namespace kestro::assessment
