#include "kestro/assessment/lib.hpp"

#include <algorithm>
#include <ostream>

#include "kestro/core/log.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::assessment {

namespace asio = boost::asio;

std::string_view assessment_key(PlatformIdentityKind kind) {
  switch (kind) {
    case PlatformIdentityKind::Gcp:
      return "gcp";
    case PlatformIdentityKind::GitHub:
      return "github";
    case PlatformIdentityKind::GitLab:
      return "gitlab";
    case PlatformIdentityKind::Terraform:
      return "terraform";
    case PlatformIdentityKind::Oidc:
      break;
  }
  return "oidc";
}

PlatformIdentityKind platform_identity_kind(const types::ClientIdentity& identity) {
  struct Visitor {
    PlatformIdentityKind operator()(const types::GcpIdToken&) const {
      return PlatformIdentityKind::Gcp;
    }
    PlatformIdentityKind operator()(const types::GitlabIdToken&) const {
      return PlatformIdentityKind::GitLab;
    }
    PlatformIdentityKind operator()(const types::GithubIdToken&) const {
      return PlatformIdentityKind::GitHub;
    }
    PlatformIdentityKind operator()(const types::TerraformIdToken&) const {
      return PlatformIdentityKind::Terraform;
    }
    PlatformIdentityKind operator()(const types::OidcIdToken&) const {
      return PlatformIdentityKind::Oidc;
    }
  };
  return std::visit(Visitor{}, identity);
}

void PrintTo(const PlatformIdentityToken& token, std::ostream* os) {
  *os << "PlatformIdentityToken{" << assessment_key(token.kind) << ", " << kRedactionMarker << "}";
}

namespace {

AssessmentSettings settings_from(const types::AgentProxyExternalArgs& args) {
  AssessmentSettings settings;
  settings.ecs_container_metadata_uri = args.ecs_container_metadata_uri;
  settings.aws_container_credentials_relative_url = args.aws_container_credentials_relative_url;
  settings.aws_container_credentials_full_url = args.aws_container_credentials_full_url;
  settings.aws_region = args.aws_region;
  settings.aws_default_region = args.aws_default_region;
  settings.agent_controller_url = args.agent_controller_url;
  settings.kerberos_attestation_enabled = args.kerberos_args.kerberos_attestation_enabled;
  settings.process_id_enabled = args.process_id_enabled;
  settings.agent_proxy_deployment_model = args.agent_proxy_deployment_model;
  return settings;
}

struct DerivedSettings {
  std::shared_ptr<const types::AgentProxyExternalArgs> args;
  AssessmentSettings settings;
};

}  // namespace

AssessmentSettings assessment_settings_from_proxy_config() {
  return settings_from(*types::current_agent_proxy_args());
}

std::shared_ptr<const AssessmentSettings> proxy_assessment_settings() {
  // Keyed by the configuration record itself: an installed one is never replaced, and a fallback
  // is a new record on every call, so a stale entry can never be handed out. One entry per
  // thread: every request asks, and a shared entry would make each of them take a lock.
  thread_local std::shared_ptr<const DerivedSettings> latest;
  // Derived from the installed record: good for the life of the process, known without loading
  // the shared handle.
  if (latest && latest->args.get() == types::installed_agent_proxy_args()) {
    return {latest, &latest->settings};
  }
  auto args = types::current_agent_proxy_args();
  if (latest && latest->args == args) {
    return {latest, &latest->settings};
  }
  AssessmentSettings settings = settings_from(*args);
  latest = std::make_shared<const DerivedSettings>(
      DerivedSettings{std::move(args), std::move(settings)});
  return {latest, &latest->settings};
}

std::vector<std::string> SnapshotEnvironment::entries() const {
  std::vector<std::string> out;
  out.reserve(snapshot_.size());
  for (const auto& [name, value] : snapshot_) {
    out.push_back(name + "=" + value);
  }
  return out;
}

std::optional<std::string> SnapshotEnvironment::get(std::string_view name) const {
  const auto found = snapshot_.find(std::string(name));
  if (found == snapshot_.end()) {
    return std::nullopt;
  }
  return found->second;
}

AssessmentGathererHolder::AssessmentGathererHolder(Factory factory)
    : factory_(std::move(factory)) {}

std::shared_ptr<AssessmentGatherer> AssessmentGathererHolder::try_get() const {
  if (made_.load(std::memory_order_acquire)) return gatherer_;
  std::lock_guard lock(mutex_);
  return gatherer_;
}

asio::awaitable<std::shared_ptr<AssessmentGatherer>> AssessmentGathererHolder::get(
    std::optional<types::DeploymentModel> deployment_model) {
  if (auto made = try_get()) {
    co_return made;
  }
  auto permit = co_await permit_.lock();
  {
    std::lock_guard lock(mutex_);
    if (gatherer_) {
      co_return gatherer_;
    }
  }
  // Abandoning this await drops the permit and stores nothing.
  auto made = co_await factory_(deployment_model);
  std::lock_guard lock(mutex_);
  gatherer_ = made;
  made_.store(gatherer_ != nullptr, std::memory_order_release);
  co_return made;
}

asio::awaitable<std::shared_ptr<AssessmentGatherer>> make_assessment_gatherer(
    std::optional<types::DeploymentModel> deployment_model) {
  auto detection = std::make_unique<PlatformDetectionState>(deployment_model);
  co_await detect_platform(*detection);
  co_return std::make_shared<AssessmentGatherer>(production_sources(), std::move(detection));
}

namespace {

AssessmentGathererHolder& process_holder() {
  static AssessmentGathererHolder holder(make_assessment_gatherer);
  return holder;
}

}  // namespace

asio::awaitable<std::shared_ptr<AssessmentGatherer>> prepare_assessment_gatherer(
    std::optional<types::DeploymentModel> deployment_model) {
  co_return co_await process_holder().get(deployment_model);
}

GatheringContext process_gathering_context() {
  static const std::shared_ptr<const host::HostAssessmentGathering> host =
      std::make_shared<host::HostAssessmentGatherer>();
  return GatheringContext{&process_holder(), assessment_cache(), host};
}

asio::awaitable<Assessments> gather_assessments(
    const AssessmentSettings& settings, const core::EnvironmentSource& environment,
    std::optional<asio::ip::tcp::endpoint> client_address) {
  co_return co_await gather_assessments(process_gathering_context(), settings, environment,
                                        client_address);
}

namespace {

// The record from the agent assessment and the host facts, logged in its redacted form.
Assessments complete_assessments(AgentAssessment agent, std::optional<HostAssessment> host) {
  Assessments assessments;
  assessments.workload_assessment =
      WorkloadAssessment{agent.aws, agent.azure, agent.k8s, std::move(host)};
  assessments.agent_assessment = std::move(agent);

  // Bearer secrets never reach the log; the debug form is only built when it will be written.
  if (core::log::enabled(core::log::Level::Debug, "kestro_assessment")) {
    KESTRO_DEBUG("kestro_assessment", "assessment: {}", redacted_log_form(assessments));
  }
  return assessments;
}

}  // namespace

namespace {

// The process lookup behind the client's address is made anew for every request, so such a
// gathering always waits.
bool looks_up_process(const AssessmentSettings& settings,
                      const std::optional<asio::ip::tcp::endpoint>& client_address) {
  return settings.agent_proxy_deployment_model == types::DeploymentModel::Vm &&
         settings.process_id_enabled && client_address.has_value();
}

std::optional<Assessments> gather_now(const GatheringContext& context, AssessmentGatherer& gatherer,
                                      const AssessmentSettings& settings,
                                      const core::EnvironmentSource& environment,
                                      const std::optional<asio::ip::tcp::endpoint>& client_address,
                                      NowValidity* validity) {
  if (looks_up_process(settings, client_address)) return std::nullopt;
  auto agent =
      try_gather_platform_assessments(context.cache, gatherer, environment, settings, validity);
  if (!agent) {
    return std::nullopt;
  }
  std::optional<HostAssessment> host;
  if (settings.agent_proxy_deployment_model == types::DeploymentModel::Vm) {
    core::Clock::SystemTime expires_at{};
    auto cached = context.cache.try_get_host(&expires_at);
    if (!cached || !*cached) {
      return std::nullopt;
    }
    if (validity != nullptr) validity->until = std::min(validity->until, expires_at);
    host = std::move(*cached);
  }
  return complete_assessments(std::move(*agent), std::move(host));
}

// A thread's latest shared record and what it was made from.
struct KeptRecord {
  const AssessmentGathererHolder* holder = nullptr;
  const void* cache = nullptr;
  std::shared_ptr<const AssessmentSettings> settings;
  std::uint64_t generation = 0;
  std::uint64_t environment_generation = 0;
  NowValidity validity;
  std::shared_ptr<const Assessments> record;
};

bool still_valid(const NowValidity& validity, const AssessmentCache& cache,
                 AssessmentGatherer& gatherer) {
  if (validity.until != core::Clock::SystemTime::max() &&
      validity.until < cache.clock()->system_now()) {
    return false;
  }
  return !validity.detection_until ||
         gatherer.detection().clock()->steady_now() <= *validity.detection_until;
}

}  // namespace

std::optional<Assessments> try_gather_assessments(
    const GatheringContext& context, const AssessmentSettings& settings,
    const core::EnvironmentSource& environment,
    std::optional<asio::ip::tcp::endpoint> client_address) {
  AssessmentGatherer* const gatherer = context.holder->made();
  if (gatherer == nullptr) {
    return std::nullopt;
  }
  return gather_now(context, *gatherer, settings, environment, client_address, nullptr);
}

std::shared_ptr<const Assessments> try_gather_shared_assessments(
    const GatheringContext& context, const std::shared_ptr<const AssessmentSettings>& settings,
    const core::EnvironmentSource& environment,
    std::optional<asio::ip::tcp::endpoint> client_address) {
  AssessmentGatherer* const gatherer = context.holder->made();
  if (gatherer == nullptr) {
    return nullptr;
  }
  // Another source has no change signal of its own: it is read on every call.
  if (&environment != &core::process_environment()) {
    auto record = gather_now(context, *gatherer, *settings, environment, client_address, nullptr);
    return record ? std::make_shared<const Assessments>(std::move(*record)) : nullptr;
  }
  // Read before the sources, so that a change made while they are read is seen by the next call.
  const std::uint64_t generation = assessment_change_generation();
  const std::uint64_t environment_generation = process_environment_generation();
  // One record per thread: each worker serves its own connections, and one record for all of
  // them would make every request take a lock.
  thread_local KeptRecord kept;
  if (kept.record && kept.generation == generation &&
      kept.environment_generation == environment_generation && kept.settings == settings &&
      kept.holder == context.holder && kept.cache == context.cache.identity() &&
      !looks_up_process(*settings, client_address) &&
      still_valid(kept.validity, context.cache, *gatherer)) {
    if (core::log::enabled(core::log::Level::Debug, "kestro_assessment")) {
      KESTRO_DEBUG("kestro_assessment", "assessment: {}", redacted_log_form(*kept.record));
    }
    return kept.record;
  }
  NowValidity validity;
  auto record = gather_now(context, *gatherer, *settings, environment, client_address, &validity);
  if (!record) {
    return nullptr;
  }
  auto shared = std::make_shared<const Assessments>(std::move(*record));
  mark_shared_record(shared);
  if (validity.lasting) {
    kept = KeptRecord{context.holder, context.cache.identity(), settings,
                      generation,     environment_generation,   validity,
                      shared};
  } else {
    kept = KeptRecord{};
  }
  return shared;
}

asio::awaitable<Assessments> gather_assessments(
    const GatheringContext& context, const AssessmentSettings& settings,
    const core::EnvironmentSource& environment,
    std::optional<asio::ip::tcp::endpoint> client_address) {
  if (auto now = try_gather_assessments(context, settings, environment, client_address)) {
    co_return std::move(*now);
  }
  auto gatherer = co_await context.holder->get(settings.agent_proxy_deployment_model);
  const AssessmentCache cache = context.cache;
  AgentAssessment agent =
      co_await gather_platform_assessments(cache, *gatherer, environment, settings);

  std::optional<HostAssessment> host;
  if (settings.agent_proxy_deployment_model == types::DeploymentModel::Vm) {
    auto store = cache.host_store();
    host = co_await host::gather_host_assessment(*context.host, *store, settings.process_id_enabled,
                                                 client_address);
  }
  co_return complete_assessments(std::move(agent), std::move(host));
}

}  // namespace kestro::assessment
