#pragma once

// The kestro_proxy_host program as a child process of a test, and the small file helpers its
// tests share. Built into the test binaries only: the program's path comes from the build.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A sanitizer build keeps freed memory in quarantine: there a process's peak size says nothing.
#if defined(__SANITIZE_ADDRESS__)
#define KESTRO_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRO_SANITIZED_BUILD 1
#endif
#endif
#ifndef KESTRO_SANITIZED_BUILD
#define KESTRO_SANITIZED_BUILD 0
#endif

namespace kestro::testing::proxy_host {

// Only a bound on how long a broken program may keep a test waiting; no outcome depends on it.
constexpr auto kStartBound = std::chrono::seconds(60);

// A fresh private directory under the system's temporary directory.
std::filesystem::path temp_dir();
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// A "<field>:" line of /proc/<pid>/status in KiB (VmRSS, VmHWM); 0 when it cannot be read.
std::uint64_t status_kib(pid_t pid, std::string_view field);

// The program started with a pipe for its standard output and a file for its standard error.
// The program is kestro_proxy_host unless `program` names another (a peer of the host's, such as
// the bench control plane's).
class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& arguments, const std::filesystem::path& dir,
              const std::vector<std::string>& extra_environment = {},
              const std::string& program = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The address of the next "listening on " line; none when the output ends first.
  std::optional<std::string> next_listening_address() { return next_address("listening on "); }

  // The address of the next line that starts with `prefix`; the lines before it are skipped.
  std::optional<std::string> next_address(std::string_view prefix);

  void signal(int number);

  pid_t pid() const { return pid_; }

  // The port of the next "listening on " address; 0 when there is none.
  std::uint16_t next_listening_port();

  // Waits until the standard error holds `text`; false when it still does not after the bound.
  bool wait_for_standard_error(std::string_view text) const;

  // The exit status, or 128 + the signal that ended it.
  int wait();

  // Whether the program has ended by itself (it is then reaped; `wait` gives its status).
  bool has_ended();

  std::string standard_error() const { return read_text(stderr_path_); }

 private:
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_;
  std::optional<int> ended_status_;
};

}  // namespace kestro::testing::proxy_host
