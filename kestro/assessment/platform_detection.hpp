#pragma once

// Platform detection (log target kestro_assessment::gather): whether the machine runs on AWS, on
// Azure or on neither, found by asking both clouds' instance metadata services at once and taking
// the first that answers. A found platform is kept for the life of the process; while none is
// found, detection runs again at most once a minute.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/clock.hpp"
#include "kestro/types/config_values.hpp"

namespace kestro::assessment {

enum class CloudPlatform : std::uint8_t { Aws, Azure };

// "AWS", "Azure": what the detection line prints.
std::string_view text_form(CloudPlatform platform);

// The link-local address that AWS and Azure publish for their instance metadata services.
inline constexpr std::string_view kInstanceMetadataAddress = "169.254.169.254";

// True when the platform's metadata service at `host` (host[:port], no scheme) answers in time.
using PlatformProbe = std::function<boost::asio::awaitable<bool>(std::string host)>;

// aws::aws_platform_probe: PUT "/latest/api/token" with "X-aws-ec2-metadata-token-ttl-seconds:
// 120" within 200 ms; the token itself is dropped. Any failure is false and logs nothing.
boost::asio::awaitable<bool> aws_detection_probe(std::string host);
// azure::probe_azure_platform: GET "/metadata/instance?api-version=2021-02-01" with "Metadata:
// true" within 50 ms.
boost::asio::awaitable<bool> azure_detection_probe(std::string host);

// The detection state of the process's gatherer, shared by reference by every gathering.
class PlatformDetectionState {
 public:
  struct Options {
    std::string aws_metadata_address = std::string(kInstanceMetadataAddress);
    std::string azure_metadata_address = std::string(kInstanceMetadataAddress);
    std::chrono::nanoseconds detection_ttl = std::chrono::seconds(60);
    std::shared_ptr<core::Clock> clock = core::system_clock();
    PlatformProbe aws_probe = aws_detection_probe;
    PlatformProbe azure_probe = azure_detection_probe;
  };

  explicit PlatformDetectionState(std::optional<types::DeploymentModel> deployment_model);
  PlatformDetectionState(std::optional<types::DeploymentModel> deployment_model, Options options);
  PlatformDetectionState(const PlatformDetectionState&) = delete;
  PlatformDetectionState& operator=(const PlatformDetectionState&) = delete;

  const std::string& aws_metadata_address() const { return options_.aws_metadata_address; }
  const std::string& azure_metadata_address() const { return options_.azure_metadata_address; }
  std::optional<types::DeploymentModel> deployment_model() const { return deployment_model_; }
  const std::shared_ptr<core::Clock>& clock() const { return options_.clock; }

  // A copy of the recorded platform.
  boost::asio::awaitable<std::optional<CloudPlatform>> platform();
  // A copy of the time of the latest finished run.
  boost::asio::awaitable<std::optional<core::Clock::SteadyTime>> last_detection();
  // The same two without suspending: every request of every connection asks, so the answer is
  // read from atomics, with no lock and no write.
  std::optional<CloudPlatform> recorded_platform() const;
  std::optional<core::Clock::SteadyTime> recorded_last_detection() const;
  // True while the latest finished run is at most detection_ttl old: a run now would do nothing.
  bool detection_is_current() const;
  // The last moment at which detection_is_current holds for the latest finished run; none before
  // the first run.
  std::optional<core::Clock::SteadyTime> current_until() const;

 private:
  friend boost::asio::awaitable<void> detect_platform(PlatformDetectionState& state);

  Options options_;
  std::optional<types::DeploymentModel> deployment_model_;
  // Orders the runs' writes of the two records below; never held across a suspension. Readers
  // take no lock: a run stores the platform before the time of its end (release), so a reader
  // that sees the time sees the platform that run found.
  std::mutex mutex_;
  // kNoPlatform, or a CloudPlatform's value.
  std::atomic<std::uint8_t> platform_{kNoPlatform};
  // The steady clock's count at the end of the latest run; kNoDetection before the first.
  std::atomic<core::Clock::SteadyTime::rep> last_detection_{kNoDetection};

  static constexpr std::uint8_t kNoPlatform = 0xFF;
  static constexpr core::Clock::SteadyTime::rep kNoDetection =
      std::numeric_limits<core::Clock::SteadyTime::rep>::min();
};

// Brings the detection up to date: nothing while the last run is at most detection_ttl old;
// ecs_fargate and lambda_container are AWS without a request; otherwise both probes race and the
// first success decides, the other probe being cancelled. A found platform is logged ("Detected
// AWS platform.") and recorded; every run that got this far records its time. Never fails.
boost::asio::awaitable<void> detect_platform(PlatformDetectionState& state);

// Whether the platform is `wanted`, as a plain call, when that is known without a detection run:
// a platform is recorded, or none is and the latest run is current. None when a run is due.
std::optional<bool> platform_is_now(const PlatformDetectionState& state, CloudPlatform wanted);

// Whether the platform is AWS, detecting first when none is recorded.
boost::asio::awaitable<bool> await_platform_detection(PlatformDetectionState& state);
// Whether the platform is Azure, detecting first when none is recorded.
boost::asio::awaitable<bool> await_azure_platform_detection(PlatformDetectionState& state);

}  // namespace kestro::assessment
