#pragma once

// The agent ID of a CrowdStrike Falcon sensor: the binary value "AG" of the sensor's registry key,
// as lower-case hexadecimal. This platform's registry stand-in has no such key, so the read fails
// as it does on a machine without the sensor.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/platform/registry.hpp"

namespace kestro::assessment::host::sensors::crowdstrike {

class CrowdstrikeGathering {
 public:
  virtual ~CrowdstrikeGathering() = default;
  // The CrowdStrike Falcon agent ID, or an error.
  virtual boost::asio::awaitable<core::Result<std::string>> get() const = 0;
};

inline constexpr std::string_view kSensorKey = "SYSTEM\\CurrentControlSet\\Services\\CSAgent\\Sim";

// Blocking: reads "AG" of the sensor key; REG_BINARY data as lower-case hex, two digits per byte;
// any other type gives "couldn't parse the CrowdStrike Falcon agent ID in the registry".
core::Result<std::string> read_crowdstrike_agent_id(const platform::RegistryReading& registry);

// Runs read_crowdstrike_agent_id as one task on the blocking pool.
class CrowdstrikeGatherer final : public CrowdstrikeGathering {
 public:
  explicit CrowdstrikeGatherer(
      std::shared_ptr<const platform::RegistryReading> registry = platform::system_registry());
  boost::asio::awaitable<core::Result<std::string>> get() const override;

 private:
  std::shared_ptr<const platform::RegistryReading> registry_;
};

// Answers with a copy of `fixed_agent_id` when set, else with the error "oops".
class FixedCrowdstrikeGatherer final : public CrowdstrikeGathering {
 public:
  explicit FixedCrowdstrikeGatherer(std::optional<std::string> fixed_agent_id = std::nullopt)
      : fixed_agent_id_(std::move(fixed_agent_id)) {}
  boost::asio::awaitable<core::Result<std::string>> get() const override;

 private:
  std::optional<std::string> fixed_agent_id_;
};

}  // namespace kestro::assessment::host::sensors::crowdstrike
