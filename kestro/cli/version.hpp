#pragma once

#include <string_view>

namespace kestro::cli {

inline constexpr std::string_view kProgramName = "Kestro Agent CLI";
inline constexpr std::string_view kVersion = "1.24.3276";
// The user agent of the token request: the SDK name and the program's version.
inline constexpr std::string_view kUserAgent = "KestroCuspSdk/1.24.3276";

}  // namespace kestro::cli
