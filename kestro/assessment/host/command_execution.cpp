#include "kestro/assessment/host/command_execution.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kestro/assessment/host/blocking_task.hpp"

extern char** environ;

namespace kestro::assessment::host {
namespace {

IoError io_error(int error, const std::string& what) {
  IoError::Kind kind = IoError::Kind::Other;
  if (error == ENOENT) {
    kind = IoError::Kind::NotFound;
  }
  if (error == EACCES || error == EPERM) {
    kind = IoError::Kind::PermissionDenied;
  }
  return IoError{kind, what + ": " + std::strerror(error)};
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

core::Result<ProcessOutput, IoError> run_command(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::optional<std::vector<std::string>>& environment) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return core::unexpected(io_error(errno, "pipe"));
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return core::unexpected(io_error(errno, "pipe"));
  }
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (const auto& e : *environment) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                         environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return core::unexpected(io_error(rc, "cannot start " + program));
  }
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  std::optional<IoError> failure;
  std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&output.standard_output, &output.standard_error};
  int open = 2;
  while (open > 0 && !failure) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      failure = io_error(errno, "poll");
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fds[i].fd = -1;
        --open;
      } else if (errno != EINTR && errno != EAGAIN) {
        failure = io_error(errno, "read");
        break;
      }
    }
  }
  // Always reap the child, also after a read failure, so that no zombie is left behind.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (!failure) {
        failure = io_error(errno, "waitpid");
      }
      break;
    }
  }
  if (failure) {
    return core::unexpected(*failure);
  }
  if (WIFEXITED(status)) {
    output.status = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    output.status = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return output;
}

OsCommand::OsCommand(std::string program, std::vector<std::string> arguments,
                     std::optional<std::vector<std::string>> environment)
    : program_(std::move(program)),
      arguments_(std::move(arguments)),
      environment_(std::move(environment)) {}

boost::asio::awaitable<core::Result<ProcessOutput, IoError>> OsCommand::execute() {
  core::Result<ProcessOutput, IoError> result =
      core::unexpected(IoError{IoError::Kind::Other, "the command was not run"});
  auto run = [this, &result] { result = run_command(program_, arguments_, environment_); };
  auto joined = co_await run_blocking_task(run);
  if (!joined) {
    co_return core::unexpected(IoError{IoError::Kind::Other, joined.error().message()});
  }
  co_return result;
}

}  // namespace kestro::assessment::host
