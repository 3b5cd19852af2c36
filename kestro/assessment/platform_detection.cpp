#include "kestro/assessment/platform_detection.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <stdexcept>

#include "kestro/assessment/aws.hpp"
#include "kestro/assessment/azure.hpp"
#include "kestro/assessment/cache.hpp"
#include "kestro/core/log.hpp"

namespace kestro::assessment {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kestro_assessment::gather";

// A probe that answered "no" ends its task with this, so that the task set can tell a success
// (no exception) from everything else.
struct ProbeFailed final : std::exception {
  const char* what() const noexcept override { return "probe failed"; }
};

// How the runtime describes a task that ended by an exception other than a failed probe.
std::string join_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) {
      return "task was cancelled";
    }
    return std::string("task panicked: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("task panicked: ") + error.what();
  } catch (...) {
    return "task panicked";
  }
}

bool is_probe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ProbeFailed&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Races the two probes; the first to succeed decides and the other is cancelled.
asio::awaitable<std::optional<CloudPlatform>> race_probes(const PlatformProbe* aws_probe,
                                                          std::string aws_host,
                                                          const PlatformProbe* azure_probe,
                                                          std::string azure_host) {
  auto executor = co_await asio::this_coro::executor;
  // The probe functions live in the detection state, which outlives the run: the task set waits
  // for every task, cancelled ones included, before the run ends.
  auto task = [](const PlatformProbe* probe, std::string host) {
    return [probe, host = std::move(host)]() -> asio::awaitable<void> {
      if (!co_await (*probe)(host)) {
        throw ProbeFailed();
      }
    };
  };
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, task(aws_probe, std::move(aws_host)), asio::deferred),
      asio::co_spawn(executor, task(azure_probe, std::move(azure_host)), asio::deferred));
  auto outcome =
      co_await group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  const auto order = std::get<0>(outcome);
  const std::exception_ptr aws_failure = std::get<1>(outcome);
  const std::exception_ptr azure_failure = std::get<2>(outcome);
  const std::array<std::exception_ptr, 2> failures = {aws_failure, azure_failure};
  constexpr std::array<CloudPlatform, 2> platforms = {CloudPlatform::Aws, CloudPlatform::Azure};
  // Walk the completions in the order they came, as a waiter on the task set would have seen
  // them; the ones after the first success are the cancelled losers.
  for (const std::size_t index : order) {
    if (!failures[index]) {
      co_return platforms[index];
    }
    if (!is_probe_failure(failures[index])) {
      KESTRO_ERROR(kTarget, "Error joining platform determination task: {}",
                   join_failure(failures[index]));
    }
  }
  co_return std::nullopt;
}

}  // namespace

std::string_view text_form(CloudPlatform platform) {
  return platform == CloudPlatform::Aws ? "AWS" : "Azure";
}

// Not coroutines: they hand over the assessment sources' own probes.
asio::awaitable<bool> aws_detection_probe(std::string host) {
  return aws::aws_platform_probe(std::move(host));
}

asio::awaitable<bool> azure_detection_probe(std::string host) {
  return azure::probe_azure_platform(std::move(host));
}

PlatformDetectionState::PlatformDetectionState(
    std::optional<types::DeploymentModel> deployment_model)
    : PlatformDetectionState(deployment_model, Options{}) {}

PlatformDetectionState::PlatformDetectionState(
    std::optional<types::DeploymentModel> deployment_model, Options options)
    : options_(std::move(options)), deployment_model_(deployment_model) {}

asio::awaitable<std::optional<CloudPlatform>> PlatformDetectionState::platform() {
  co_return recorded_platform();
}

asio::awaitable<std::optional<core::Clock::SteadyTime>> PlatformDetectionState::last_detection() {
  co_return recorded_last_detection();
}

std::optional<CloudPlatform> PlatformDetectionState::recorded_platform() const {
  const std::uint8_t platform = platform_.load(std::memory_order_acquire);
  if (platform == kNoPlatform) return std::nullopt;
  return static_cast<CloudPlatform>(platform);
}

std::optional<core::Clock::SteadyTime> PlatformDetectionState::recorded_last_detection() const {
  const auto count = last_detection_.load(std::memory_order_acquire);
  if (count == kNoDetection) return std::nullopt;
  return core::Clock::SteadyTime(core::Clock::SteadyTime::duration(count));
}

bool PlatformDetectionState::detection_is_current() const {
  const auto last = recorded_last_detection();
  return last && options_.clock->steady_now() - *last <= options_.detection_ttl;
}

std::optional<core::Clock::SteadyTime> PlatformDetectionState::current_until() const {
  const auto last = recorded_last_detection();
  if (!last) return std::nullopt;
  return *last +
         std::chrono::duration_cast<core::Clock::SteadyTime::duration>(options_.detection_ttl);
}

asio::awaitable<void> detect_platform(PlatformDetectionState& state) {
  const auto& clock = *state.options_.clock;
  if (state.detection_is_current()) {
    co_return;
  }

  std::optional<CloudPlatform> found;
  const auto model = state.deployment_model_;
  if (model == types::DeploymentModel::EcsFargate ||
      model == types::DeploymentModel::LambdaContainer) {
    found = CloudPlatform::Aws;
  } else {
    found =
        co_await race_probes(&state.options_.aws_probe, state.options_.aws_metadata_address,
                             &state.options_.azure_probe, state.options_.azure_metadata_address);
  }

  if (found) {
    KESTRO_INFO(kTarget, "Detected {} platform.", text_form(*found));
  }
  const auto now = clock.steady_now();
  std::lock_guard lock(state.mutex_);
  if (found) {
    state.platform_.store(static_cast<std::uint8_t>(*found), std::memory_order_relaxed);
  }
  state.last_detection_.store(now.time_since_epoch().count(), std::memory_order_release);
  note_assessment_change();
}

std::optional<bool> platform_is_now(const PlatformDetectionState& state, CloudPlatform wanted) {
  if (auto platform = state.recorded_platform()) {
    return *platform == wanted;
  }
  if (!state.detection_is_current()) {
    return std::nullopt;
  }
  // Read again: a run may have finished meanwhile.
  return state.recorded_platform() == wanted;
}

namespace {

asio::awaitable<bool> platform_is(PlatformDetectionState& state, CloudPlatform wanted) {
  if (auto now = platform_is_now(state, wanted)) {
    co_return *now;
  }
  co_await detect_platform(state);
  co_return state.recorded_platform() == wanted;
}

}  // namespace

asio::awaitable<bool> await_platform_detection(PlatformDetectionState& state) {
  co_return co_await platform_is(state, CloudPlatform::Aws);
}

asio::awaitable<bool> await_azure_platform_detection(PlatformDetectionState& state) {
  co_return co_await platform_is(state, CloudPlatform::Azure);
}

}  // namespace kestro::assessment
