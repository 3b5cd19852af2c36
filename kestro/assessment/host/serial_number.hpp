#pragma once

// The system serial number: the SerialNumber of the firmware (WMI class Win32_BIOS; on this
// platform /sys/class/dmi/id/product_serial through the WMI stand-in).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/platform/com.hpp"
#include "kestro/platform/wmi.hpp"

namespace kestro::assessment::host::serial_number {

class SerialNumberGathering {
 public:
  virtual ~SerialNumberGathering() = default;
  // The serial number, or an error.
  virtual boost::asio::awaitable<core::Result<std::string>> get() const = 0;
};

// Blocking: prepares COM and runs "SELECT SerialNumber FROM Win32_BIOS "; the first row's value,
// untrimmed.
core::Result<std::string> read_bios_serial_number(const platform::WmiQueryRunning& wmi,
                                                  platform::ComInitialising& com);

// Runs read_bios_serial_number as one task on the blocking pool.
class SerialNumberGatherer final : public SerialNumberGathering {
 public:
  explicit SerialNumberGatherer(
      std::shared_ptr<const platform::WmiQueryRunning> wmi = platform::system_wmi(),
      platform::ComInitialising& com = platform::com_initializer());
  boost::asio::awaitable<core::Result<std::string>> get() const override;

 private:
  std::shared_ptr<const platform::WmiQueryRunning> wmi_;
  platform::ComInitialising* com_;
};

// Always "test_serial_number".
class FixedSerialNumberGatherer final : public SerialNumberGathering {
 public:
  boost::asio::awaitable<core::Result<std::string>> get() const override;
};

}  // namespace kestro::assessment::host::serial_number
