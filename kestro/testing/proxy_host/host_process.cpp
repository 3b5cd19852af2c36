#include "kestro/testing/proxy_host/host_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestro::testing::proxy_host {

std::filesystem::path temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "proxy_host_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

HostProcess::HostProcess(const std::vector<std::string>& arguments,
                         const std::filesystem::path& dir,
                         const std::vector<std::string>& extra_environment,
                         const std::string& program)
    : stderr_path_(dir / "stderr.txt") {
  const std::string path = program.empty() ? std::string(KESTRO_PROXY_HOST_PATH) : program;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = {path};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The engine's configuration from the environment: no wait for a registration that this
  // program without a control plane never makes.
  std::vector<std::string> env_text = {"KESTRO_REGISTRATION_DELAY_WINDOW=0",
                                       "KESTRO_LOG_LEVEL=debug"};
  env_text.insert(env_text.end(), extra_environment.begin(), extra_environment.end());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
    ADD_FAILURE() << "cannot start " << path;
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  stdout_fd_ = out[0];
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::optional<std::string> HostProcess::next_address(std::string_view prefix) {
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  for (;;) {
    const auto newline = stdout_.find('\n');
    if (newline != std::string::npos) {
      std::string line = stdout_.substr(0, newline);
      stdout_.erase(0, newline + 1);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{stdout_fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char buffer[512];
    const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    stdout_.append(buffer, static_cast<std::size_t>(n));
  }
}

void HostProcess::signal(int number) {
  if (pid_ > 0) kill(pid_, number);
}

std::uint16_t HostProcess::next_listening_port() {
  const auto address = next_listening_address();
  if (!address) return 0;
  return static_cast<std::uint16_t>(std::stoul(address->substr(address->rfind(':') + 1)));
}

bool HostProcess::wait_for_standard_error(std::string_view text) const {
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (standard_error().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

int decoded_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int HostProcess::wait() {
  if (ended_status_) return *ended_status_;
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  ended_status_ = decoded_status(status);
  return *ended_status_;
}

bool HostProcess::has_ended() {
  if (ended_status_) return true;
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  ended_status_ = decoded_status(status);
  return true;
}

}  // namespace kestro::testing::proxy_host
