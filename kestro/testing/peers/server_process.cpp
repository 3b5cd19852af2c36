#include "kestro/testing/peers/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestro::testing::peers {
namespace {

// Enough of a log to tell why a server did not come up, short enough for a test failure.
constexpr std::size_t kLogTail = 3000;
constexpr int kStartAttempts = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// A server that ignores its stop signal this long is killed with its whole process group.
constexpr auto kStopGrace = std::chrono::seconds(5);

// A loopback TCP port that was free a moment ago; none of the servers reports a port it picked.
core::Result<int> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return core::fail("socket() failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return core::fail("cannot find a free loopback port");
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string log_tail(const std::filesystem::path& path) {
  std::string text = read_text(path);
  if (text.size() > kLogTail) {
    text = "..." + text.substr(text.size() - kLogTail);
  }
  return text;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return "stopped";
}

// Starts the child in its own process group, so that a stop can reach whatever it forked.
core::Result<pid_t> spawn(const ChildCommand& command) {
  // Everything the child needs is prepared here: between fork and exec only async-signal-safe
  // calls are allowed, since the parent may have other threads.
  std::vector<std::string> texts;
  texts.reserve(command.arguments.size() + 1);
  texts.push_back(command.program);
  texts.insert(texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  const std::string log = command.log.string();
  const std::string working_directory = command.working_directory.string();
  const bool drop = command.account.has_value();
  const uid_t uid = drop ? command.account->uid : 0;
  const gid_t gid = drop ? command.account->gid : 0;
  const int death_signal = command.stop_signal;
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    return core::fail("cannot start " + command.program);
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      ::_exit(127);
    }
    if (drop && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    // After the change of user: changing credentials clears the parent-death signal.
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    if (::getppid() != parent) {
      ::_exit(125);
    }
    if (!working_directory.empty() && ::chdir(working_directory.c_str()) != 0) {
      ::_exit(124);
    }
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  return pid;
}

// Waits for `pid` until `deadline`; true with its status once it has ended.
bool wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

core::Result<std::optional<Account>> account_when_root(const std::string& name) {
  if (::geteuid() != 0) {
    return std::optional<Account>();
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return core::fail("running as root, and there is no system account '" + name + "' to run as");
  }
  return std::optional<Account>(Account{name, found->pw_uid, found->pw_gid});
}

std::optional<std::string> missing_program(const std::string& path, const std::string& package) {
  if (::access(path.c_str(), X_OK) == 0) {
    return std::nullopt;
  }
  return path + " is not installed (Debian package " + package + ")";
}

core::Result<ScratchDirectory> ScratchDirectory::create(const std::string& prefix,
                                                        const std::optional<Account>& owner) {
  std::filesystem::path base = "/tmp";
  if (!owner) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) {
      return core::fail("no temporary directory: " + ec.message());
    }
  }
  std::string pattern = (base / ("kestro-" + prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return core::fail("cannot create a directory below " + base.string());
  }
  ScratchDirectory directory{std::filesystem::path(pattern)};
  if (owner && ::chown(pattern.c_str(), owner->uid, owner->gid) != 0) {
    return core::fail("cannot hand " + pattern + " to " + owner->name);
  }
  return directory;
}

ScratchDirectory::~ScratchDirectory() { remove(); }

ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ScratchDirectory& ScratchDirectory::operator=(ScratchDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void ScratchDirectory::remove() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
}

core::Result<void> run_to_end(const ChildCommand& command, std::chrono::seconds limit) {
  KESTRO_ASSIGN_OR_RETURN(const pid_t pid, spawn(command));
  int status = 0;
  if (!wait_until(pid, std::chrono::steady_clock::now() + limit, status)) {
    kill_group_and_reap(pid);
    return core::fail(command.program + " did not finish within " + std::to_string(limit.count()) +
                      " s; its output: " + log_tail(command.log));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::fail(command.program + " " + describe_status(status) +
                      "; its output: " + log_tail(command.log));
  }
  return {};
}

ServerProcess::~ServerProcess() { stop(); }

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(other.port_), stop_signal_(other.stop_signal_) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    port_ = other.port_;
    stop_signal_ = other.stop_signal_;
  }
  return *this;
}

void ServerProcess::stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, stop_signal_);
  int status = 0;
  if (!wait_until(pid_, std::chrono::steady_clock::now() + kStopGrace, status)) {
    kill_group_and_reap(pid_);
  }
  pid_ = -1;
}

core::Result<ServerProcess> ServerProcess::start_on_free_port(
    const std::function<ChildCommand(int port)>& command_for_port, const std::string& ready_line,
    std::chrono::seconds limit) {
  std::string last_failure;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    KESTRO_ASSIGN_OR_RETURN(const int port, free_port());
    const ChildCommand command = command_for_port(port);
    KESTRO_ASSIGN_OR_RETURN(const pid_t pid, spawn(command));
    ServerProcess server(pid, port, command.stop_signal);
    // The port alone is not enough: some servers accept connections before they serve them, and
    // another process may hold the port. The ready line says this server bound it and serves.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        server.pid_ = -1;
        last_failure = command.program + " " + describe_status(status) +
                       " before it was ready; its log: " + log_tail(command.log);
        break;
      }
      if (read_text(command.log).find(ready_line) != std::string::npos && port_accepts(port)) {
        return server;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return core::fail(command.program + " was not ready on port " + std::to_string(port) +
                          " within " + std::to_string(limit.count()) +
                          " s; its log: " + log_tail(command.log));
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  return core::fail(last_failure);
}

}  // namespace kestro::testing::peers
