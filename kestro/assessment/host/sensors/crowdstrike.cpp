#include "kestro/assessment/host/sensors/crowdstrike.hpp"

#include "kestro/assessment/host/blocking_task.hpp"
#include "kestro/assessment/host/ready.hpp"
#include "kestro/core/encoding.hpp"

namespace kestro::assessment::host::sensors::crowdstrike {

core::Result<std::string> read_crowdstrike_agent_id(const platform::RegistryReading& registry) {
  KESTRO_ASSIGN_OR_RETURN(auto key, registry.open_key(platform::RegistryHive::LocalMachine,
                                                      kSensorKey, platform::kKeyRead));
  KESTRO_ASSIGN_OR_RETURN(auto value, key->query_value("AG"));
  if (value.type != platform::RegistryValueType::Binary) {
    return core::fail("couldn't parse the CrowdStrike Falcon agent ID in the registry");
  }
  return core::hex_encode(value.data);
}

CrowdstrikeGatherer::CrowdstrikeGatherer(std::shared_ptr<const platform::RegistryReading> registry)
    : registry_(std::move(registry)) {}

boost::asio::awaitable<core::Result<std::string>> CrowdstrikeGatherer::get() const {
  core::Result<std::string> agent_id = core::fail("the sensor was not read");
  auto read = [this, &agent_id] { agent_id = read_crowdstrike_agent_id(*registry_); };
  auto joined = co_await run_blocking_task(read);
  if (!joined) {
    co_return core::unexpected(std::move(joined).error());
  }
  co_return agent_id;
}

boost::asio::awaitable<core::Result<std::string>> FixedCrowdstrikeGatherer::get() const {
  if (fixed_agent_id_) {
    return ready(*fixed_agent_id_);
  }
  return ready(core::Result<std::string>(core::fail("oops")));
}

}  // namespace kestro::assessment::host::sensors::crowdstrike
