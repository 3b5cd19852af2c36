#pragma once

// Already completed asynchronous results, for test doubles and fixed implementations that answer
// at once.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "kestro/assessment/host/command_execution.hpp"
#include "kestro/assessment/host/host_assessment.hpp"
#include "kestro/core/result.hpp"

namespace kestro::assessment {

boost::asio::awaitable<core::Result<std::string>> ready(core::Result<std::string> value);
boost::asio::awaitable<std::optional<SensorAssessments>> ready(
    std::optional<SensorAssessments> value);
boost::asio::awaitable<core::Result<host::ProcessOutput, host::IoError>> ready(
    core::Result<host::ProcessOutput, host::IoError> value);

}  // namespace kestro::assessment
