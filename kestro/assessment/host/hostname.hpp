#pragma once

// The host name: the active computer name from the registry (on this platform the kernel's host
// name, through the registry stand-in).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/platform/registry.hpp"

namespace kestro::assessment::host::hostname {

class HostnameGathering {
 public:
  virtual ~HostnameGathering() = default;
  // The host name, or an error.
  virtual boost::asio::awaitable<core::Result<std::string>> get() const = 0;
};

inline constexpr std::string_view kActiveComputerNameKey =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";

// Blocking: the value "ComputerName" of the active computer-name key, in its stored form.
core::Result<platform::RegistryValue> read_active_computer_name(
    const platform::RegistryReading& registry);

// Reads the computer name on the blocking pool. Only a REG_SZ value is a host name; any other
// type (REG_EXPAND_SZ included) gives "couldn't get the computer name from the registry".
class HostnameGatherer final : public HostnameGathering {
 public:
  explicit HostnameGatherer(
      std::shared_ptr<const platform::RegistryReading> registry = platform::system_registry());
  boost::asio::awaitable<core::Result<std::string>> get() const override;

 private:
  std::shared_ptr<const platform::RegistryReading> registry_;
};

// Always "test_hostname".
class FixedHostnameGatherer final : public HostnameGathering {
 public:
  boost::asio::awaitable<core::Result<std::string>> get() const override;
};

}  // namespace kestro::assessment::host::hostname
