#include "kestro/assessment/host/ready.hpp"

namespace kestro::assessment {

boost::asio::awaitable<core::Result<std::string>> ready(core::Result<std::string> value) {
  co_return value;
}

boost::asio::awaitable<std::optional<SensorAssessments>> ready(
    std::optional<SensorAssessments> value) {
  co_return value;
}

boost::asio::awaitable<core::Result<host::ProcessOutput, host::IoError>> ready(
    core::Result<host::ProcessOutput, host::IoError> value) {
  co_return value;
}

}  // namespace kestro::assessment
