#pragma once

// Running a prepared operating-system command and collecting what it wrote. No assessment step
// runs a command on this platform; the interface exists so that process facts on platforms that
// need a helper program can be tested with doubles.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::assessment::host {

// How the process ended and everything it wrote.
struct ProcessOutput {
  // The exit code; for a process ended by a signal, 128 + the signal number.
  std::uint32_t status = 0;
  std::string standard_output;
  std::string standard_error;

  friend bool operator==(const ProcessOutput&, const ProcessOutput&) = default;
};

// An input/output failure that keeps its kind.
struct IoError {
  enum class Kind { NotFound, PermissionDenied, Other };
  Kind kind = Kind::Other;
  std::string text;

  const std::string& message() const { return text; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

class CommandExecution {
 public:
  virtual ~CommandExecution() = default;
  // Runs the prepared command once. A non-zero exit status is not an error; failing to start the
  // command, to wait for it or to read its output is.
  virtual boost::asio::awaitable<core::Result<ProcessOutput, IoError>> execute() = 0;
};

// A command run as a child process: standard output and standard error always go to pipes,
// standard input is inherited. The child is started, waited for and both pipes read to their end
// on the blocking pool, the pipes concurrently.
class OsCommand final : public CommandExecution {
 public:
  // `program` is run as given (no search of PATH). `environment`, when given, replaces the
  // child's environment ("NAME=value" entries).
  OsCommand(std::string program, std::vector<std::string> arguments,
            std::optional<std::vector<std::string>> environment = std::nullopt);
  boost::asio::awaitable<core::Result<ProcessOutput, IoError>> execute() override;

 private:
  std::string program_;
  std::vector<std::string> arguments_;
  std::optional<std::vector<std::string>> environment_;
};

// Blocking: what OsCommand::execute runs on the blocking pool.
core::Result<ProcessOutput, IoError> run_command(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::optional<std::vector<std::string>>& environment);

}  // namespace kestro::assessment::host
