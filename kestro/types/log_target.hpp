#pragma once
// The log target of the configuration's own records (settings read and corrected).
#include <string_view>

namespace kestro::types {

inline constexpr std::string_view kTypesLogTarget = "kestro_types";

}  // namespace kestro::types
