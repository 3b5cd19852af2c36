#include "kestro/assessment/host/sensors/sensors.hpp"

#include "kestro/core/log.hpp"

namespace kestro::assessment::host::sensors {

namespace {
constexpr std::string_view kTarget = "kestro_assessment::host::sensors";
}

boost::asio::awaitable<std::optional<SensorAssessments>> get_sensor_assessments(
    const crowdstrike::CrowdstrikeGathering& crowdstrike) {
  KESTRO_INFO(kTarget, "Attempting to retrieve CrowdStrike Falcon agent information.");
  auto agent_id = co_await crowdstrike.get();
  if (!agent_id) {
    KESTRO_WARN(kTarget, "Unable to retrieve CrowdStrike Falcon agent information: {}",
                agent_id.error().message());
    co_return std::nullopt;
  }
  KESTRO_INFO(kTarget, "Retrieved CrowdStrike Falcon agent information.");
  co_return SensorAssessments{CrowdstrikeFalconAssessment{std::move(*agent_id)}};
}

}  // namespace kestro::assessment::host::sensors
