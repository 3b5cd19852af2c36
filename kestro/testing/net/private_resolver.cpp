#include "kestro/testing/net/private_resolver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kestro::testing {

namespace {

constexpr const char* kMarker = "KESTRO_PRIVATE_RESOLVER";
// The child's status when it could not set up its namespaces; the reason comes through a pipe.
constexpr int kSetUpFailed = 125;

// Only async-signal-safe calls from here on: the child of a process with threads.
void report(int fd, const char* what) {
  const int error = errno;
  (void)!::write(fd, what, std::strlen(what));
  (void)!::write(fd, ": ", 2);
  const char* text = ::strerrordesc_np(error);
  if (text != nullptr) (void)!::write(fd, text, std::strlen(text));
}

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

bool bring_up_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

struct ChildPlan {
  std::string uid_map;
  std::string gid_map;
  std::string resolv_conf;
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

[[noreturn]] void run_child(const ChildPlan& plan, int report_fd) {
  bool user = ::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0;
  if (!user && ::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    report(report_fd, "unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET)");
    ::_exit(kSetUpFailed);
  }
  if (user && (!write_file("/proc/self/setgroups", "deny") ||
               !write_file("/proc/self/uid_map", plan.uid_map) ||
               !write_file("/proc/self/gid_map", plan.gid_map))) {
    report(report_fd, "mapping the user and group into the user namespace");
    ::_exit(kSetUpFailed);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    report(report_fd, "making the mounts private");
    ::_exit(kSetUpFailed);
  }
  if (::mount(plan.resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    report(report_fd, "mounting the test's resolv.conf over /etc/resolv.conf");
    ::_exit(kSetUpFailed);
  }
  if (!bring_up_loopback()) {
    report(report_fd, "bringing up lo");
    ::_exit(kSetUpFailed);
  }
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  report(report_fd, "running the test binary again");
  ::_exit(kSetUpFailed);
}

}  // namespace

bool inside_private_resolver() { return std::getenv(kMarker) != nullptr; }

core::Result<int> rerun_in_private_resolver(std::string_view options) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return core::fail("not called from a running test");

  ChildPlan plan;
  plan.uid_map = "0 " + std::to_string(::geteuid()) + " 1";
  plan.gid_map = "0 " + std::to_string(::getegid()) + " 1";
  char program[4096];
  const auto length = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0)
    return core::fail(std::string("reading /proc/self/exe: ") + std::strerror(errno));
  plan.program.assign(program, static_cast<std::size_t>(length));

  char path[] = "/tmp/kestro-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return core::fail(std::string("creating resolv.conf: ") + std::strerror(errno));
  plan.resolv_conf = path;
  const std::string text = "nameserver 127.0.0.1\noptions " + std::string(options) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  if (!written) {
    ::unlink(path);
    return core::fail("writing resolv.conf");
  }

  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string marker = std::string(kMarker) + "=1";
  plan.argv = {plan.program.data(), filter.data(), nullptr};
  for (char** entry = environ; *entry != nullptr; ++entry) plan.envp.push_back(*entry);
  plan.envp.push_back(marker.data());
  plan.envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::unlink(path);
    return core::fail(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    run_child(plan, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  std::string reason;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    reason.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::unlink(path);
  if (child < 0) return core::fail(std::string("fork: ") + std::strerror(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSetUpFailed && !reason.empty()) {
    return core::fail("no private user, mount and network namespace for the test: " + reason);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace kestro::testing
