#pragma once

// Runs a program to its end with a given command line and environment, capturing its standard
// output and error, its exit status, its wall time and its peak resident memory.

#include <chrono>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::testing::services {

struct ChildOutcome {
  // The exit status, or 128 + the signal number when a signal ended the program.
  int exit_status = -1;
  std::string out;
  std::string err;
  // From just before the start to just after the end was reaped.
  std::chrono::nanoseconds wall_time{0};
  // The program's peak resident set (wait4's ru_maxrss), KiB.
  long peak_rss_kib = 0;
};

// `arguments` excludes the program name; `environment` holds "NAME=value" entries and is the
// child's whole environment. Fails only when the program cannot be started or reaped.
core::Result<ChildOutcome> run_child(const std::string& program,
                                     const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment);

}  // namespace kestro::testing::services
