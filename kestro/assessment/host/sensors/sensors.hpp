#pragma once

// The security sensors installed on the host (log target kestro_assessment::host::sensors).

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "kestro/assessment/host/host_assessment.hpp"
#include "kestro/assessment/host/sensors/crowdstrike.hpp"

namespace kestro::assessment::host::sensors {

// Asks `crowdstrike` for the agent ID; none (after a warning) when it cannot be read. Never fails.
boost::asio::awaitable<std::optional<SensorAssessments>> get_sensor_assessments(
    const crowdstrike::CrowdstrikeGathering& crowdstrike);

}  // namespace kestro::assessment::host::sensors
