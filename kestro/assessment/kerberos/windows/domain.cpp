#include "kestro/assessment/kerberos/windows/domain.hpp"

#include "kestro/assessment/host/blocking_task.hpp"
#include "kestro/assessment/windows_com.hpp"

namespace kestro::assessment::kerberos::windows {

core::Result<std::string> read_computer_domain(const platform::WmiQueryRunning& wmi,
                                               platform::ComInitialising& com) {
  return windows_com::read_wmi_text(wmi, com, "Win32_ComputerSystem", "Domain");
}

DomainGatherer::DomainGatherer(std::shared_ptr<const platform::WmiQueryRunning> wmi,
                               platform::ComInitialising& com)
    : wmi_(std::move(wmi)), com_(&com) {}

boost::asio::awaitable<core::Result<std::string>> DomainGatherer::get() const {
  core::Result<std::string> domain = core::fail("the domain was not read");
  auto read = [this, &domain] { domain = read_computer_domain(*wmi_, *com_); };
  auto joined = co_await run_blocking_task(read);
  if (!joined) {
    co_return core::unexpected(std::move(joined).error());
  }
  co_return domain;
}

}  // namespace kestro::assessment::kerberos::windows
