#pragma once

// Snapshots of the process environment: a copy taken at one moment, ordered by name byte by
// byte. Names and values are kept as the environment's own bytes; on this platform a name or
// value that is not valid UTF-8 plays the part of a string that is not valid Unicode.

#include <re2/re2.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/environment.hpp"

namespace kestro::directive {

using EnvironmentSnapshot = std::map<std::string, std::string>;

// Every variable of the environment.
EnvironmentSnapshot environment_snapshot(
    const core::EnvironmentSource& env = core::process_environment());

// The listed names that are set, stored under the name as listed.
EnvironmentSnapshot environment_snapshot_named(
    const std::vector<std::string>& names,
    const core::EnvironmentSource& env = core::process_environment());

// The variables whose name is valid UTF-8 and contains a match of `pattern`.
EnvironmentSnapshot environment_snapshot_matching(
    const RE2& pattern, const core::EnvironmentSource& env = core::process_environment());

// A copy of the entries of `snapshot` whose name is valid UTF-8 and contains a match of `pattern`.
EnvironmentSnapshot filter_matching_names(const EnvironmentSnapshot& snapshot, const RE2& pattern);

// "\A" + pattern + "\z": the pattern must then match a whole name.
std::string anchored_name_pattern(std::string_view pattern);

}  // namespace kestro::directive
