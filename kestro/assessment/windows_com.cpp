#include "kestro/assessment/windows_com.hpp"

namespace kestro::assessment::windows_com {

core::Result<void> com_library(platform::ComInitialising& com) {
  auto initialized = com.initialize_for_thread();
  if (!initialized) {
    return core::unexpected(
        std::move(initialized).error().context("couldn't initialize Windows COM connection"));
  }
  return {};
}

core::Result<std::string> read_wmi_text(const platform::WmiQueryRunning& wmi,
                                        platform::ComInitialising& com, std::string_view class_name,
                                        std::string_view property) {
  KESTRO_RETURN_IF_ERROR(com_library(com));
  return platform::query_first_text_property(wmi, class_name, property);
}

}  // namespace kestro::assessment::windows_com
