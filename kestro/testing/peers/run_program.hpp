#pragma once

// Runs a client program (a database client, curl) to its end for an end-to-end test, with a time
// limit, capturing its standard output and error and its exit status.

#include <chrono>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::testing::peers {

struct ProgramOptions {
  // "NAME=value" entries added to the child's environment, which otherwise holds only PATH: no
  // proxy variable or user setting of the test's own environment reaches the client.
  std::vector<std::string> environment;
  // A program still running then is killed with everything it started.
  std::chrono::milliseconds time_limit{std::chrono::seconds(20)};
};

struct ProgramRun {
  // The exit status, or 128 + the signal number when a signal ended the program.
  int status = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// `command` is the program's absolute path followed by its arguments; standard input is
// /dev/null. Fails only when the program cannot be started; a program that cannot be executed
// ends with status 127.
core::Result<ProgramRun> run_program(const std::vector<std::string>& command,
                                     const ProgramOptions& options = {});

}  // namespace kestro::testing::peers
