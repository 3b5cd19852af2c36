#pragma once

// COM preparation and the WMI read that the host facts share. Every WMI read prepares COM for the
// thread it runs on first (a no-op hook on this platform, see kestro/platform/com.hpp).

#include <string>
#include <string_view>

#include "kestro/core/result.hpp"
#include "kestro/platform/com.hpp"
#include "kestro/platform/wmi.hpp"

namespace kestro::assessment::windows_com {

// Prepares COM on the calling thread; a failure is "couldn't initialize Windows COM connection"
// with the COM error as its cause.
core::Result<void> com_library(platform::ComInitialising& com);

// Blocking: prepares COM, then selects `property` of `class_name` in ROOT\CIMV2 and returns it
// from the first row ("No results returned" without rows).
core::Result<std::string> read_wmi_text(const platform::WmiQueryRunning& wmi,
                                        platform::ComInitialising& com, std::string_view class_name,
                                        std::string_view property);

}  // namespace kestro::assessment::windows_com
