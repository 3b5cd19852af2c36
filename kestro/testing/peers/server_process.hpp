#pragma once

// The process handling that the throw-away database servers share: a private scratch directory, a
// child started with its output in a log file (and, when this process is root, under a system
// account, since some servers refuse to run as root), a bounded wait until the server says it is
// ready and accepts connections, and a stop that leaves no process behind.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::testing::peers {

// A system account that a child drops to before it runs its program.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account `name` when this process runs as root, nothing otherwise; fails when this process
// is root and the account does not exist.
core::Result<std::optional<Account>> account_when_root(const std::string& name);

// Why `path` cannot be executed ("<path> is not installed (Debian package <package>)"), or nothing.
std::optional<std::string> missing_program(const std::string& path, const std::string& package);

// A fresh directory below the temporary directory, only accessible to its owner, removed with
// everything in it on destruction.
class ScratchDirectory {
 public:
  // `owner`, when given, receives the directory; it is then made below /tmp, because TMPDIR may
  // lie where that account cannot reach.
  static core::Result<ScratchDirectory> create(const std::string& prefix,
                                               const std::optional<Account>& owner);
  ScratchDirectory() = default;
  ~ScratchDirectory();
  ScratchDirectory(ScratchDirectory&& other) noexcept;
  ScratchDirectory& operator=(ScratchDirectory&& other) noexcept;
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

// How to start one child.
struct ChildCommand {
  // An absolute path; `arguments` exclude it.
  std::string program;
  std::vector<std::string> arguments;
  // Standard output and error go here; standard input is /dev/null.
  std::filesystem::path log;
  std::filesystem::path working_directory;
  std::optional<Account> account;
  // Sent to the child when the thread that started it ends, so a test that crashes leaves no
  // server behind; also the first signal of a regular stop.
  int stop_signal = SIGTERM;
};

// Runs a set-up tool to its end within `limit`; fails with its output when it does not exit 0.
core::Result<void> run_to_end(const ChildCommand& command, std::chrono::seconds limit);

// A running server, stopped on destruction.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts a server on a loopback port that was free a moment ago and waits, at most `limit` for
  // each attempt, until its log holds `ready_line` and the port accepts connections. A server
  // that exits early (another process took the port first) is retried on a fresh port.
  static core::Result<ServerProcess> start_on_free_port(
      const std::function<ChildCommand(int port)>& command_for_port, const std::string& ready_line,
      std::chrono::seconds limit);

  pid_t pid() const { return pid_; }
  int port() const { return port_; }

  // Sends the stop signal, waits a few seconds, then kills the child's process group.
  void stop();

 private:
  ServerProcess(pid_t pid, int port, int stop_signal)
      : pid_(pid), port_(port), stop_signal_(stop_signal) {}

  pid_t pid_ = -1;
  int port_ = 0;
  int stop_signal_ = SIGTERM;
};

}  // namespace kestro::testing::peers
