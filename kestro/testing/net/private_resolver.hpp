#pragma once

// Running one test with a DNS server of its own. Namespaces are entered per process, and a
// process with threads cannot enter a user namespace, so the test runs its binary again, filtered
// to itself, in a child that first moves into a private user, mount and network namespace: there
// only loopback is up and /etc/resolv.conf names 127.0.0.1 alone, where the test's own DNS server
// (FakeDnsServer on port 53) answers. Nothing outside the child is affected.
//
//   TEST(Suite, Name) {
//     KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:30 attempts:1");
//     ... the test itself, run in the child only ...
//   }

#include <gtest/gtest.h>

#include <string_view>

#include "kestro/core/result.hpp"

namespace kestro::testing {

// Whether this process is such a re-run.
bool inside_private_resolver();

// Runs the current test again as described, with `options` on the resolv.conf "options" line,
// and gives the child's exit status (128 + signal when a signal ended it). Fails, with the
// reason, where the namespaces cannot be had.
core::Result<int> rerun_in_private_resolver(std::string_view options);

}  // namespace kestro::testing

// In the calling process: reruns the current test as above, takes over its outcome (skipped where
// the namespaces cannot be had) and returns from the test body. In the rerun: does nothing.
#define KESTRO_RERUN_IN_PRIVATE_RESOLVER(options)                                       \
  do {                                                                                  \
    if (!::kestro::testing::inside_private_resolver()) {                                \
      auto kestro_rerun_status = ::kestro::testing::rerun_in_private_resolver(options); \
      if (!kestro_rerun_status) GTEST_SKIP() << kestro_rerun_status.error().message();  \
      EXPECT_EQ(*kestro_rerun_status, 0)                                                \
          << "the test failed in its private network (output above)";                   \
      return;                                                                           \
    }                                                                                   \
  } while (false)
