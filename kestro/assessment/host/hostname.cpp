#include "kestro/assessment/host/hostname.hpp"

#include "kestro/assessment/host/blocking_task.hpp"
#include "kestro/assessment/host/ready.hpp"

namespace kestro::assessment::host::hostname {

core::Result<platform::RegistryValue> read_active_computer_name(
    const platform::RegistryReading& registry) {
  KESTRO_ASSIGN_OR_RETURN(auto key, registry.open_key(platform::RegistryHive::LocalMachine,
                                                      kActiveComputerNameKey, platform::kKeyRead));
  return key->query_value("ComputerName");
}

HostnameGatherer::HostnameGatherer(std::shared_ptr<const platform::RegistryReading> registry)
    : registry_(std::move(registry)) {}

boost::asio::awaitable<core::Result<std::string>> HostnameGatherer::get() const {
  core::Result<platform::RegistryValue> value = core::fail("the computer name was not read");
  auto read = [this, &value] { value = read_active_computer_name(*registry_); };
  auto joined = co_await run_blocking_task(read);
  if (!joined) {
    co_return core::unexpected(std::move(joined).error());
  }
  if (!value) {
    co_return core::unexpected(std::move(value).error());
  }
  if (value->type != platform::RegistryValueType::String) {
    co_return core::fail("couldn't get the computer name from the registry");
  }
  co_return platform::registry_string_data(value->data);
}

boost::asio::awaitable<core::Result<std::string>> FixedHostnameGatherer::get() const {
  return ready(std::string("test_hostname"));
}

}  // namespace kestro::assessment::host::hostname
