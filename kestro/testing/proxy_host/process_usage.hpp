#pragma once

// What a process has cost so far, read from /proc, for the tests and benchmarks that weigh the
// host.

#include <sys/types.h>

namespace kestro::testing::proxy_host {

// The CPU time the process `pid` has used so far, in seconds.
double cpu_seconds(pid_t pid);

}  // namespace kestro::testing::proxy_host
