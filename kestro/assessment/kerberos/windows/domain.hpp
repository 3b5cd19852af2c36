#pragma once

// The host's domain, which names the Kerberos realm of the Agent Controller's service principal:
// Win32_ComputerSystem.Domain over WMI (on this platform the DNS domain of the host's canonical
// name, else the default Kerberos realm, through the WMI stand-in).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/platform/com.hpp"
#include "kestro/platform/wmi.hpp"

namespace kestro::assessment::kerberos::windows {

class DomainGathering {
 public:
  virtual ~DomainGathering() = default;
  // The domain name, or an error.
  virtual boost::asio::awaitable<core::Result<std::string>> get() const = 0;
};

// Blocking: prepares COM and runs "SELECT Domain FROM Win32_ComputerSystem "; the first row's
// value ("No results returned" without rows).
core::Result<std::string> read_computer_domain(const platform::WmiQueryRunning& wmi,
                                               platform::ComInitialising& com);

// Runs read_computer_domain as one task on the blocking pool.
class DomainGatherer final : public DomainGathering {
 public:
  explicit DomainGatherer(
      std::shared_ptr<const platform::WmiQueryRunning> wmi = platform::system_wmi(),
      platform::ComInitialising& com = platform::com_initializer());
  boost::asio::awaitable<core::Result<std::string>> get() const override;

 private:
  std::shared_ptr<const platform::WmiQueryRunning> wmi_;
  platform::ComInitialising* com_;
};

}  // namespace kestro::assessment::kerberos::windows
