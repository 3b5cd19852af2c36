#include "kestro/testing/platform/kdc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestro/core/encoding.hpp"
#include "kestro/core/random.hpp"

extern char** environ;

namespace kestro::testing {
namespace {

constexpr const char* kKrb5Kdc = "/usr/sbin/krb5kdc";
constexpr const char* kKdb5Util = "/usr/sbin/kdb5_util";
constexpr const char* kKadminLocal = "/usr/sbin/kadmin.local";
constexpr const char* kKinit = "/usr/bin/kinit";

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  core::system_random()->fill(raw);
  return core::hex_encode(raw);
}

// A loopback TCP port that was free a moment ago; krb5kdc cannot be told to pick one itself.
core::Result<int> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return core::fail("socket() failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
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
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// Starts `tool` with stdin from /dev/null and stdout and stderr written to `log`. The child is
// sent SIGTERM when the thread that started it ends, so a test that crashes leaves no KDC behind.
core::Result<pid_t> spawn(const std::string& tool, const std::vector<std::string>& args,
                          const std::filesystem::path& log) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  const std::string log_path = log.string();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    return core::fail("cannot start " + tool);
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent may have other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
      ::_exit(127);
    }
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      ::_exit(127);
    }
    ::execve(tool.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  return pid;
}

}  // namespace

ThrowawayKdc::ThrowawayKdc(std::string realm, std::string service_host)
    : realm_(std::move(realm)), service_host_(std::move(service_host)) {
  auto result = set_up();
  if (!result) {
    skip_reason_ = "throw-away KDC unavailable: " + result.error().failure_line();
    stop();
  }
}

ThrowawayKdc::~ThrowawayKdc() { stop(); }

std::string ThrowawayKdc::service_principal() const {
  return "HTTP/" + service_host_ + "@" + realm_;
}

std::string ThrowawayKdc::client_principal() const { return "agent@" + realm_; }

core::Result<void> ThrowawayKdc::run(const std::string& tool,
                                     const std::vector<std::string>& args) {
  auto log = dir_ / "tools.log";
  KESTRO_ASSIGN_OR_RETURN(pid_t pid, spawn(tool, args, log));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::fail(tool + " failed; its output: " + read_text(log));
  }
  return {};
}

core::Result<void> ThrowawayKdc::kadmin(const std::string& query) {
  return run(kKadminLocal, {"-r", realm_, "-q", query});
}

core::Result<void> ThrowawayKdc::add_service(const std::string& host) {
  std::string principal = "HTTP/" + host + "@" + realm_;
  KESTRO_RETURN_IF_ERROR(kadmin("addprinc -randkey " + principal));
  return kadmin("ktadd -k " + (dir_ / "service.keytab").string() + " " + principal);
}

core::Result<void> ThrowawayKdc::destroy_client_credentials() {
  std::error_code ec;
  std::filesystem::remove(dir_ / "ccache", ec);
  if (ec) {
    return core::fail("cannot remove the credential cache: " + ec.message());
  }
  return {};
}

core::Result<void> ThrowawayKdc::obtain_client_credentials() {
  return run(kKinit, {"-k", "-t", (dir_ / "client.keytab").string(), client_principal()});
}

core::Result<void> ThrowawayKdc::write_config() {
  KESTRO_ASSIGN_OR_RETURN(port_, free_port());
  std::string address = "127.0.0.1:" + std::to_string(port_);
  {
    std::ofstream krb5(dir_ / "krb5.conf");
    krb5 << "[libdefaults]\n"
         << "  default_realm = " << realm_ << "\n"
         << "  dns_lookup_kdc = false\n"
         << "  dns_lookup_realm = false\n"
         << "  dns_canonicalize_hostname = false\n"
         << "  rdns = false\n"
         << "  udp_preference_limit = 1\n"
         << "[realms]\n"
         << "  " << realm_ << " = {\n"
         << "    kdc = " << address << "\n"
         << "  }\n";
    std::ofstream kdc(dir_ / "kdc.conf");
    kdc << "[kdcdefaults]\n"
        << "  kdc_listen = " << address << "\n"
        << "  kdc_tcp_listen = " << address << "\n"
        << "[realms]\n"
        << "  " << realm_ << " = {\n"
        << "    database_name = " << (dir_ / "principal").string() << "\n"
        << "    key_stash_file = " << (dir_ / "stash").string() << "\n"
        << "    acl_file = " << (dir_ / "kadm5.acl").string() << "\n"
        << "    kdc_listen = " << address << "\n"
        << "    kdc_tcp_listen = " << address << "\n"
        << "    max_life = 1h\n"
        << "  }\n"
        << "[logging]\n"
        << "  kdc = FILE:" << (dir_ / "kdc.log").string() << "\n"
        << "  default = FILE:" << (dir_ / "kdc.log").string() << "\n";
    std::ofstream acl(dir_ / "kadm5.acl");
    if (!krb5 || !kdc || !acl) {
      return core::fail("cannot write the KDC configuration");
    }
  }
  return {};
}

core::Result<void> ThrowawayKdc::set_up() {
  for (const char* tool : {kKrb5Kdc, kKdb5Util, kKadminLocal, kKinit}) {
    if (::access(tool, X_OK) != 0) {
      return core::fail(std::string(tool) + " is not installed");
    }
  }
  std::error_code ec;
  dir_ = std::filesystem::temp_directory_path(ec) / ("kestro-kdc-" + random_hex(8));
  if (ec || !std::filesystem::create_directories(dir_ / "rcache", ec) || ec) {
    return core::fail("cannot create a temporary directory");
  }
  const std::map<std::string, std::string> env = {
      {"KRB5_CONFIG", (dir_ / "krb5.conf").string()},
      {"KRB5_KDC_PROFILE", (dir_ / "kdc.conf").string()},
      {"KRB5CCNAME", "FILE:" + (dir_ / "ccache").string()},
      {"KRB5_KTNAME", "FILE:" + (dir_ / "service.keytab").string()},
      {"KRB5RCACHEDIR", (dir_ / "rcache").string()},
  };
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  KESTRO_RETURN_IF_ERROR(write_config());
  KESTRO_RETURN_IF_ERROR(run(kKdb5Util, {"-r", realm_, "create", "-s", "-P", random_hex(16)}));
  KESTRO_RETURN_IF_ERROR(kadmin("addprinc -randkey " + client_principal()));
  KESTRO_RETURN_IF_ERROR(
      kadmin("ktadd -k " + (dir_ / "client.keytab").string() + " " + client_principal()));
  KESTRO_RETURN_IF_ERROR(add_service(service_host_));

  // The port was free when it was picked, but another process may take it before the KDC binds
  // it; a few attempts with fresh ports make that race harmless.
  core::Result<void> started = core::fail("krb5kdc was not started");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      stop_kdc();
      KESTRO_RETURN_IF_ERROR(write_config());
    }
    started = start_kdc();
    if (started) {
      started = obtain_client_credentials();
    }
    if (started) {
      break;
    }
  }
  return started;
}

core::Result<void> ThrowawayKdc::start_kdc() {
  KESTRO_ASSIGN_OR_RETURN(kdc_pid_, spawn(kKrb5Kdc, {"-n", "-r", realm_}, dir_ / "krb5kdc.out"));
  // The KDC takes a moment to bind its port; poll it, since it offers no readiness signal.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!port_accepts(port_)) {
    int status = 0;
    if (::waitpid(kdc_pid_, &status, WNOHANG) == kdc_pid_) {
      kdc_pid_ = -1;
      return core::fail("krb5kdc exited: " + read_text(dir_ / "krb5kdc.out") +
                        read_text(dir_ / "kdc.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return core::fail("krb5kdc did not listen on port " + std::to_string(port_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

void ThrowawayKdc::stop_kdc() {
  if (kdc_pid_ > 0) {
    ::kill(kdc_pid_, SIGTERM);
    int status = 0;
    ::waitpid(kdc_pid_, &status, 0);
    kdc_pid_ = -1;
  }
}

void ThrowawayKdc::stop() {
  stop_kdc();
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  saved_env_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace kestro::testing
