#pragma once

// The runtime that a test binary's tests share for running asynchronous code to completion. It is
// created on first use and stopped and joined by a GoogleTest global environment's TearDown, that
// is, when RUN_ALL_TESTS ends and so before the process exits: its worker thread must not outlive
// the exit-time clean-up of the libraries it used (OpenSSL frees its per-thread state then, and a
// worker joined later by a static destructor leaves that state behind as a leak).

#include <boost/asio/awaitable.hpp>

#include "kestro/core/runtime.hpp"

namespace kestro::testing {

// One worker. Only valid while the tests run (between the global set-up and tear-down).
core::Runtime& test_runtime();

// Runs `task` on test_runtime() and blocks until it completes; rethrows what escapes it.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return test_runtime().block_on(std::move(task));
}

}  // namespace kestro::testing
