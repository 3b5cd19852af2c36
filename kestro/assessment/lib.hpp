#pragma once

// The one entry into the assessment (log target kestro_assessment): gather_assessments turns the
// sources into a complete Assessments record, the agent assessment from the platform gathering
// and the workload assessment from its cloud values plus the host facts. It never fails: a fact
// that cannot be gathered is logged by its step and left absent.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestro/assessment/cache.hpp"
#include "kestro/assessment/documents.hpp"
#include "kestro/assessment/gather.hpp"
#include "kestro/assessment/gather_settings.hpp"
#include "kestro/assessment/host/host.hpp"
#include "kestro/core/async_mutex.hpp"
#include "kestro/core/environment.hpp"

namespace kestro::assessment {

// An environment snapshot as an environment source: names compared byte for byte.
class SnapshotEnvironment final : public core::EnvironmentSource {
 public:
  explicit SnapshotEnvironment(std::map<std::string, std::string> snapshot)
      : snapshot_(std::move(snapshot)) {}
  std::vector<std::string> entries() const override;
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string> snapshot_;
};

// Holds the process's gatherer: empty at first, filled at most once, never emptied. Callers that
// find it empty take turns at one initialisation permit; a caller whose initialisation is
// abandoned (its task cancelled) stores nothing and the next caller starts over.
class AssessmentGathererHolder {
 public:
  // Makes the gatherer, detection included, for the deployment model of the first gathering.
  using Factory = std::function<boost::asio::awaitable<std::shared_ptr<AssessmentGatherer>>(
      std::optional<types::DeploymentModel>)>;

  explicit AssessmentGathererHolder(Factory factory);

  boost::asio::awaitable<std::shared_ptr<AssessmentGatherer>> get(
      std::optional<types::DeploymentModel> deployment_model);
  // The gatherer when it has been made; else null, and only `get` can make it.
  std::shared_ptr<AssessmentGatherer> try_get() const;
  // The same without a reference of its own, valid as long as the holder (which never lets its
  // gatherer go): every request asks, and takes no lock and writes no shared line for it.
  AssessmentGatherer* made() const {
    return made_.load(std::memory_order_acquire) ? gatherer_.get() : nullptr;
  }

 private:
  Factory factory_;
  // Guards the setting of gatherer_; once made_ is set, gatherer_ never changes again and is
  // read without it.
  mutable std::mutex mutex_;
  std::shared_ptr<AssessmentGatherer> gatherer_;
  std::atomic<bool> made_{false};
  core::AsyncMutex permit_;
};

// Makes a detection state for `deployment_model`, awaits detect_platform on it, and builds the
// gatherer over the production sources, every address being the instance metadata address.
boost::asio::awaitable<std::shared_ptr<AssessmentGatherer>> make_assessment_gatherer(
    std::optional<types::DeploymentModel> deployment_model);

// The process-wide gatherer, created (and its platform detected) by the first call.
boost::asio::awaitable<std::shared_ptr<AssessmentGatherer>> prepare_assessment_gatherer(
    std::optional<types::DeploymentModel> deployment_model);

// What one gathering works with; the process-wide values unless a test hands in its own.
struct GatheringContext {
  AssessmentGathererHolder* holder = nullptr;
  AssessmentCache cache;
  std::shared_ptr<const host::HostAssessmentGathering> host;
};
// The process-wide holder and cache, and the production host gatherer.
GatheringContext process_gathering_context();

// The platform gathering, then (for the vm deployment model only) the host facts, then the
// workload assessment from the agent's aws, azure and k8s plus the host. The record's redacted
// log form is logged at debug level ("assessment: " + JSON) and only built when debug is on.
boost::asio::awaitable<Assessments> gather_assessments(
    const AssessmentSettings& settings, const core::EnvironmentSource& environment,
    std::optional<boost::asio::ip::tcp::endpoint> client_address);
boost::asio::awaitable<Assessments> gather_assessments(
    const GatheringContext& context, const AssessmentSettings& settings,
    const core::EnvironmentSource& environment,
    std::optional<boost::asio::ip::tcp::endpoint> client_address);

// The same record as a plain call, when nothing has to wait: the gatherer is made, the platform
// gathering needs no wait (try_gather_platform_assessments) and, for the vm deployment model, the
// host facts are cached and no process lookup is asked for. None otherwise, with nothing logged.
// gather_assessments starts with it.
std::optional<Assessments> try_gather_assessments(
    const GatheringContext& context, const AssessmentSettings& settings,
    const core::EnvironmentSource& environment,
    std::optional<boost::asio::ip::tcp::endpoint> client_address);

// The same as a record shared read-only. Gathered from the process environment, the record is kept
// per thread and handed out again, logged as a gathering logs it, while nothing it was made from
// has moved: the change generation, the settings record, the environment's listed variables, the
// entries' expiry and the detection run's currency. A record that a back-off shaped is not kept.
std::shared_ptr<const Assessments> try_gather_shared_assessments(
    const GatheringContext& context, const std::shared_ptr<const AssessmentSettings>& settings,
    const core::EnvironmentSource& environment,
    std::optional<boost::asio::ip::tcp::endpoint> client_address);

}  // namespace kestro::assessment
