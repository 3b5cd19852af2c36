#include "kestro/assessment/gather.hpp"

#include <algorithm>

#include "kestro/assessment/aws_sts.hpp"
#include "kestro/assessment/kerberos/windows/kerberos_gatherer.hpp"
#include "kestro/core/log.hpp"

namespace kestro::assessment {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kGatherTarget = "kestro_assessment::gather";
constexpr std::string_view kTarget = "kestro_assessment";

// The common pattern of a cached source step, after its platform test: a fresh slot answers
// alone; otherwise the back-off decides whether the source is asked, and the outcome is
// recorded. Each lock is taken and released inside the slot and back-off calls, so none is held
// while the source is asked.
template <class T>
asio::awaitable<StepResult<T>> cached_step(
    BackoffSlot& backoff, std::function<asio::awaitable<std::optional<T>>()> read_slot,
    std::function<void()> announce, std::function<asio::awaitable<core::Result<T>>()> fetch,
    std::function<asio::awaitable<void>(T)> write_slot) {
  if (auto cached = co_await read_slot()) {
    co_return StepResult<T>(std::move(cached));
  }
  if (!co_await backoff.attempt_allowed()) {
    co_return StepResult<T>(std::nullopt);
  }
  announce();
  core::Result<T> fetched = co_await fetch();
  co_await backoff.record_attempt(fetched.has_value());
  if (!fetched) {
    co_return core::unexpected(std::move(fetched).error());
  }
  co_await write_slot(*fetched);
  co_return StepResult<T>(std::move(*fetched));
}

// A cached source step as a plain call: the slot's fresh value, or nothing when the back-off
// keeps the source from being asked. None when the source is due to be asked or a lock is held.
template <class T>
std::optional<std::optional<T>> cached_step_now(BackoffSlot& backoff, ReadNow<T> slot,
                                                const core::Clock::SystemTime& expires_at,
                                                NowValidity* validity) {
  if (slot && *slot) {
    if (validity != nullptr) validity->until = std::min(validity->until, expires_at);
    return slot;
  }
  if (!slot) return slot;
  const auto allowed = backoff.try_attempt_allowed();
  if (!allowed || *allowed) return std::nullopt;
  if (validity != nullptr) validity->lasting = false;
  return std::optional<std::optional<T>>(std::optional<T>());
}

// platform_is_now, narrowing `validity` while the answer rests on a detection run being current.
std::optional<bool> platform_is_now(const PlatformDetectionState& state, CloudPlatform wanted,
                                    NowValidity* validity) {
  const bool recorded = state.recorded_platform().has_value();
  const auto now = platform_is_now(state, wanted);
  if (now && !recorded && validity != nullptr) {
    const auto until = state.current_until();
    if (!until) {
      validity->lasting = false;
    } else if (!validity->detection_until || *until < *validity->detection_until) {
      validity->detection_until = until;
    }
  }
  return now;
}

// The STS operation records its attempts through this view of the sts back-off record.
class BackoffGate final : public aws::AttemptGate {
 public:
  explicit BackoffGate(BackoffSlot& slot) : slot_(slot) {}
  asio::awaitable<bool> attempt_allowed() override { co_return co_await slot_.attempt_allowed(); }
  asio::awaitable<void> record_attempt(bool succeeded) override {
    co_await slot_.record_attempt(succeeded);
  }

 private:
  BackoffSlot& slot_;
};

bool sts_applies(std::optional<types::DeploymentModel> model) {
  return model == types::DeploymentModel::Vm || model == types::DeploymentModel::EcsFargate ||
         model == types::DeploymentModel::LambdaContainer;
}

bool azure_applies(std::optional<types::DeploymentModel> model) {
  return model == types::DeploymentModel::Vm || model == types::DeploymentModel::Kubernetes ||
         model == types::DeploymentModel::VirtualAppliance;
}

}  // namespace

AssessmentGatherer::AssessmentGatherer(Sources sources,
                                       std::unique_ptr<PlatformDetectionState> detection)
    : ec2_backoff(detection->clock()),
      ecs_backoff(detection->clock()),
      lambda_backoff(detection->clock()),
      azure_backoff(detection->clock()),
      sts_backoff(detection->clock()),
      kerberos_backoff(detection->clock()),
      sources_(std::move(sources)),
      detection_(std::move(detection)) {
  if (!sources_.metadata_reader) {
    sources_.metadata_reader = aws::assessment_metadata_reader();
  }
}

AssessmentGatherer::Sources production_sources(std::string metadata_address) {
  AssessmentGatherer::Sources sources;
  sources.aws = std::make_shared<aws::AwsAssessmentGatherer>(metadata_address);
  sources.azure = std::make_shared<azure::AzureAssessmentGatherer>(metadata_address);
  sources.kerberos =
      [](net::Url url) -> std::shared_ptr<const kerberos::KerberosAssessmentGathering> {
    return std::make_shared<kerberos::windows::KerberosAssessmentGatherer>(std::move(url));
  };
  sources.aws_metadata_address = std::move(metadata_address);
  sources.metadata_reader = aws::assessment_metadata_reader();
  return sources;
}

asio::awaitable<StepResult<KerberosAssessment>> gather_kerberos_assessment(
    AssessmentGatherer& gatherer, const AssessmentCache& cache, net::Url agent_controller_url) {
  co_return co_await cached_step<KerberosAssessment>(
      gatherer.kerberos_backoff, [&cache] { return cache.get_kerberos(); },
      [] { KESTRO_INFO(kGatherTarget, "Getting Kestro Kerberos assessment."); },
      [&]() -> asio::awaitable<core::Result<KerberosAssessment>> {
        auto source = gatherer.sources().kerberos(std::move(agent_controller_url));
        co_return co_await source->get();
      },
      [&cache](KerberosAssessment value) -> asio::awaitable<void> {
        // The document is used whether or not it could be kept.
        auto stored = co_await cache.set_kerberos(std::move(value));
        if (!stored) {
          KESTRO_ERROR(kGatherTarget, "Failed to write Kerberos attestation data to cache: {}",
                       stored.error().failure_line());
        }
      });
}

asio::awaitable<StepResult<AwsEc2Metadata>> gather_aws_ec2_metadata(AssessmentGatherer& gatherer,
                                                                    const AssessmentCache& cache) {
  if (!co_await await_platform_detection(gatherer.detection())) {
    co_return StepResult<AwsEc2Metadata>(std::nullopt);
  }
  co_return co_await cached_step<AwsEc2Metadata>(
      gatherer.ec2_backoff, [&cache] { return cache.get_ec2(); },
      [] { KESTRO_INFO(kGatherTarget, "Getting AWS EC2 metadata."); },
      [&gatherer] { return gatherer.sources().aws->fetch_aws_ec2_metadata(); },
      [&cache](AwsEc2Metadata value) { return cache.set_ec2(std::move(value)); });
}

asio::awaitable<StepResult<StsGetCallerIdentityRequestParameters>> gather_sts_for_deployment(
    AssessmentGatherer& gatherer, const core::EnvironmentSource& environment,
    const AssessmentSettings& settings, const AssessmentCache& cache) {
  if (!sts_applies(settings.agent_proxy_deployment_model)) {
    co_return StepResult<StsGetCallerIdentityRequestParameters>(std::nullopt);
  }
  aws::StsSettings sts_settings;
  sts_settings.agent_proxy_deployment_model = settings.agent_proxy_deployment_model;
  sts_settings.aws_region = settings.aws_region;
  sts_settings.aws_default_region = settings.aws_default_region;
  sts_settings.aws_container_credentials_relative_url =
      settings.aws_container_credentials_relative_url;
  sts_settings.aws_container_credentials_full_url = settings.aws_container_credentials_full_url;
  sts_settings.metadata_address = gatherer.sources().aws_metadata_address;

  auto store = cache.sts_store();
  BackoffGate gate(gatherer.sts_backoff);
  aws::StsStep step;
  step.platform_is_aws = [&gatherer] { return await_platform_detection(gatherer.detection()); };
  step.store = store.get();
  step.gate = &gate;
  step.clock = cache.clock();
  step.reader = gatherer.sources().metadata_reader;
  co_return co_await aws::get_sts_request_parameters(step, sts_settings, environment);
}

asio::awaitable<StepResult<AzureAttestationMetadata>> gather_azure_metadata(
    AssessmentGatherer& gatherer, const AssessmentCache& cache) {
  if (!co_await await_azure_platform_detection(gatherer.detection())) {
    co_return StepResult<AzureAttestationMetadata>(std::nullopt);
  }
  co_return co_await cached_step<AzureAttestationMetadata>(
      gatherer.azure_backoff, [&cache] { return cache.get_azure(); },
      [] { KESTRO_INFO(kGatherTarget, "Getting Azure assessment."); },
      [&gatherer] { return gatherer.sources().azure->fetch_azure_metadata(); },
      [&cache](AzureAttestationMetadata value) { return cache.set_azure(std::move(value)); });
}

namespace {

// The agent assessment from the sources' outcomes, the environment and the identity token.
AgentAssessment agent_assessment_from(std::optional<KerberosAssessment> kerberos,
                                      std::optional<AwsEc2Metadata> ec2,
                                      std::optional<StsGetCallerIdentityRequestParameters> sts,
                                      std::optional<AzureAttestationMetadata> azure,
                                      const core::EnvironmentSource& environment,
                                      const AssessmentSettings& settings) {
  AgentAssessment agent;
  agent.k8s = nullptr;
  if (kerberos) {
    agent.kestro_cusp.kerberos = std::move(kerberos);
  }

  // The ECS and Lambda sources exist but are not started by this sequence.
  if (ec2 || sts) {
    agent.aws = AwsAssessment{std::move(ec2), std::nullopt, std::nullopt, std::move(sts)};
  }

  if (azure) {
    agent.azure = AzureAttestedDocument{std::move(*azure)};
  }

  agent.os.environment = environment_assessment(environment, settings.resource_set_id);

  if (settings.client_id && settings.identity_token) {
    OidcTokenWorkloadAssessment token{settings.identity_token->token};
    switch (settings.identity_token->kind) {
      case PlatformIdentityKind::Gcp:
        agent.gcp = std::move(token);
        break;
      case PlatformIdentityKind::GitHub:
        agent.github = std::move(token);
        break;
      case PlatformIdentityKind::GitLab:
        agent.gitlab = std::move(token);
        break;
      case PlatformIdentityKind::Terraform:
        agent.terraform = std::move(token);
        break;
      case PlatformIdentityKind::Oidc:
        agent.oidc = std::move(token);
        break;
    }
  }
  return agent;
}

}  // namespace

asio::awaitable<AgentAssessment> gather_platform_assessments(
    const AssessmentCache& cache, AssessmentGatherer& gatherer,
    const core::EnvironmentSource& environment, const AssessmentSettings& settings) {
  std::optional<KerberosAssessment> kerberos;
  if (settings.kerberos_attestation_enabled && settings.agent_controller_url) {
    auto step =
        co_await gather_kerberos_assessment(gatherer, cache, *settings.agent_controller_url);
    if (step) {
      kerberos = std::move(*step);
    } else {
      KESTRO_ERROR(kTarget, "Unable to gather Kerberos attested document: {}",
                   step.error().failure_line());
    }
  }

  std::optional<AwsEc2Metadata> ec2;
  if (auto step = co_await gather_aws_ec2_metadata(gatherer, cache)) {
    ec2 = std::move(*step);
  } else {
    KESTRO_ERROR(kTarget, "Unable to get AWS EC2 assessment: {}", step.error().failure_line());
  }

  std::optional<StsGetCallerIdentityRequestParameters> sts;
  if (auto step = co_await gather_sts_for_deployment(gatherer, environment, settings, cache)) {
    sts = std::move(*step);
  } else {
    KESTRO_WARN(kTarget, "{}", step.error().failure_line());
  }

  std::optional<AzureAttestationMetadata> azure;
  if (azure_applies(settings.agent_proxy_deployment_model)) {
    if (auto step = co_await gather_azure_metadata(gatherer, cache)) {
      azure = std::move(*step);
    } else {
      KESTRO_ERROR(kTarget, "Unable to get Azure attested document: {}",
                   step.error().failure_line());
    }
  }

  co_return agent_assessment_from(std::move(kerberos), std::move(ec2), std::move(sts),
                                  std::move(azure), environment, settings);
}

std::optional<AgentAssessment> try_gather_platform_assessments(
    const AssessmentCache& cache, AssessmentGatherer& gatherer,
    const core::EnvironmentSource& environment, const AssessmentSettings& settings,
    NowValidity* validity) {
  core::Clock::SystemTime expires_at{};
  // The steps of gather_platform_assessments in its order, each as far as it goes without waiting.
  std::optional<KerberosAssessment> kerberos;
  if (settings.kerberos_attestation_enabled && settings.agent_controller_url) {
    auto step = cached_step_now(gatherer.kerberos_backoff, cache.try_get_kerberos(&expires_at),
                                expires_at, validity);
    if (!step) return std::nullopt;
    kerberos = std::move(*step);
  }

  const std::optional<bool> on_aws =
      platform_is_now(gatherer.detection(), CloudPlatform::Aws, validity);
  if (!on_aws) return std::nullopt;
  std::optional<AwsEc2Metadata> ec2;
  std::optional<StsGetCallerIdentityRequestParameters> sts;
  if (*on_aws) {
    auto ec2_step =
        cached_step_now(gatherer.ec2_backoff, cache.try_get_ec2(&expires_at), expires_at, validity);
    if (!ec2_step) return std::nullopt;
    ec2 = std::move(*ec2_step);
    if (sts_applies(settings.agent_proxy_deployment_model)) {
      auto sts_step = cached_step_now(gatherer.sts_backoff, cache.try_get_sts(&expires_at),
                                      expires_at, validity);
      if (!sts_step) return std::nullopt;
      sts = std::move(*sts_step);
    }
  }

  std::optional<AzureAttestationMetadata> azure;
  if (azure_applies(settings.agent_proxy_deployment_model)) {
    const std::optional<bool> on_azure =
        platform_is_now(gatherer.detection(), CloudPlatform::Azure, validity);
    if (!on_azure) return std::nullopt;
    if (*on_azure) {
      auto step = cached_step_now(gatherer.azure_backoff, cache.try_get_azure(&expires_at),
                                  expires_at, validity);
      if (!step) return std::nullopt;
      azure = std::move(*step);
    }
  }

  return agent_assessment_from(std::move(kerberos), std::move(ec2), std::move(sts),
                               std::move(azure), environment, settings);
}

}  // namespace kestro::assessment
