#pragma once

// A small WMI query runner: WQL text in, rows of property values out. The host facts that come
// from WMI on Windows (the BIOS serial number, the computer's domain) are read through it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::platform {

// One property value of a row: null, text, an integer or a boolean.
using WmiValue = std::variant<std::monostate, std::string, std::int64_t, bool>;
using WmiRow = std::map<std::string, WmiValue>;

inline constexpr std::string_view kWmiDefaultNamespace = "ROOT\\CIMV2";

class WmiQueryRunning {
 public:
  virtual ~WmiQueryRunning() = default;
  // Connects to `namespace_path`, runs `wql` and returns every row; blocking. A failure to
  // connect or to run the query is the error.
  virtual core::Result<std::vector<WmiRow>> query(std::string_view namespace_path,
                                                  std::string_view wql) const = 0;
};

// "SELECT " + properties joined with "," + " FROM " + class + " " + filter. Without a filter the
// text ends in one blank.
std::string build_wql(std::string_view class_name, const std::vector<std::string>& properties,
                      std::string_view filter = "");

// Selects one text property of a class in the default namespace and returns it from the first
// row. Every row must hold the property as text (a null or a number fails the read); no row fails
// with "No results returned".
core::Result<std::string> query_first_text_property(const WmiQueryRunning& wmi,
                                                    std::string_view class_name,
                                                    std::string_view property);

// Test stand-in: canned answers per query text, and a record of the queries asked.
class InMemoryWmi final : public WmiQueryRunning {
 public:
  void set_result(std::string wql, core::Result<std::vector<WmiRow>> rows);
  core::Result<std::vector<WmiRow>> query(std::string_view namespace_path,
                                          std::string_view wql) const override;
  // Every (namespace, query text) asked, in order.
  std::vector<std::pair<std::string, std::string>> queries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, core::Result<std::vector<WmiRow>>, std::less<>> results_;
  mutable std::vector<std::pair<std::string, std::string>> queries_;
};

// Where the Linux stand-in finds its facts.
struct LinuxWmiSources {
  std::string product_serial_path = "/sys/class/dmi/id/product_serial";
  // The domain of the computer; the default is linux_computer_domain().
  std::function<core::Result<std::string>()> domain;
};

// The Linux stand-in. It answers the two queries the agent makes:
//   Win32_BIOS.SerialNumber: the firmware serial from /sys/class/dmi/id/product_serial
//   Win32_ComputerSystem.Domain: linux_computer_domain()
// Any other query fails as unsupported.
class LinuxWmi final : public WmiQueryRunning {
 public:
  LinuxWmi();
  explicit LinuxWmi(LinuxWmiSources sources);
  core::Result<std::vector<WmiRow>> query(std::string_view namespace_path,
                                          std::string_view wql) const override;

 private:
  LinuxWmiSources sources_;
};

// The process-wide WMI query runner of this platform (the Linux stand-in).
std::shared_ptr<const WmiQueryRunning> system_wmi();

// The computer's domain on Linux: the DNS domain of the host's canonical name (everything after
// its first dot), else the default realm of the Kerberos configuration (KRB5_CONFIG).
core::Result<std::string> linux_computer_domain();
// The default realm of the Kerberos configuration, if one is set.
std::optional<std::string> kerberos_default_realm();

}  // namespace kestro::platform
