#include "kestro/assessment/host/serial_number.hpp"

#include "kestro/assessment/host/blocking_task.hpp"
#include "kestro/assessment/host/ready.hpp"
#include "kestro/assessment/windows_com.hpp"

namespace kestro::assessment::host::serial_number {

core::Result<std::string> read_bios_serial_number(const platform::WmiQueryRunning& wmi,
                                                  platform::ComInitialising& com) {
  return windows_com::read_wmi_text(wmi, com, "Win32_BIOS", "SerialNumber");
}

SerialNumberGatherer::SerialNumberGatherer(std::shared_ptr<const platform::WmiQueryRunning> wmi,
                                           platform::ComInitialising& com)
    : wmi_(std::move(wmi)), com_(&com) {}

boost::asio::awaitable<core::Result<std::string>> SerialNumberGatherer::get() const {
  core::Result<std::string> serial = core::fail("the serial number was not read");
  auto read = [this, &serial] { serial = read_bios_serial_number(*wmi_, *com_); };
  auto joined = co_await run_blocking_task(read);
  if (!joined) {
    co_return core::unexpected(std::move(joined).error());
  }
  co_return serial;
}

boost::asio::awaitable<core::Result<std::string>> FixedSerialNumberGatherer::get() const {
  return ready(std::string("test_serial_number"));
}

}  // namespace kestro::assessment::host::serial_number
