#include "kestro/testing/proxy_host/end_to_end_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "kestro.pb.h"

namespace kestro::testing::proxy_host {

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bounds every blocking read and write of `fd`, so that a stuck peer fails a test instead of
// hanging it.
void bound_blocking(int fd) {
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  bound_blocking(fd);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string line_around(std::string_view text, std::size_t at) {
  const auto begin = text.rfind('\n', at);
  const auto end = text.find('\n', at);
  return std::string(
      text.substr(begin == std::string_view::npos ? 0 : begin + 1,
                  end == std::string_view::npos ? std::string_view::npos : end - (begin + 1)));
}

}  // namespace

// ---- HostRun ----

HostRun::HostRun(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment,
                 const std::filesystem::path& directory)
    : out_path_(directory / "host-stdout.txt"), err_path_(directory / "host-stderr.txt") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  if (posix_spawn(&pid_, argv_text.front().c_str(), &actions, nullptr, argv.data(), env.data()) !=
      0) {
    pid_ = -1;
  }
  started_ = pid_ > 0;
  posix_spawn_file_actions_destroy(&actions);
}

HostRun::~HostRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> HostRun::wait_for_line(std::string_view prefix,
                                                  std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::istringstream lines(standard_output());
    for (std::string line; std::getline(lines, line);) {
      // Only whole lines: the last one may still be being written.
      if (lines.eof()) break;
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    if (pid_ <= 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    // Ended: reaped here, its status kept for stop().
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool HostRun::wait_for_standard_error(std::string_view text,
                                      std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (standard_error().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int HostRun::stop() {
  if (pid_ <= 0) return exit_status_;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const pid_t ended = ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (ended > 0) exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_status_;
}

std::string HostRun::standard_output() const { return read_file(out_path_); }

std::string HostRun::standard_error() const { return read_file(err_path_); }

std::uint16_t port_of(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  try {
    return static_cast<std::uint16_t>(std::stoul(std::string(address.substr(colon + 1))));
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- ScenarioControlPlane ----

namespace {

std::string policy_target_host(const controlplane::RecordedCall& call) {
  const auto request = nlohmann::json::parse(
      call.request_as<kestro::PolicyRequest>().client_request(), nullptr, false);
  if (!request.is_object() || !request.contains("network") || !request["network"].is_object() ||
      !request["network"].contains("targetHost") || !request["network"]["targetHost"].is_string()) {
    return {};
  }
  return request["network"]["targetHost"].get<std::string>();
}

template <class Proto>
controlplane::Answer cached_for_an_hour(const Proto& message) {
  auto answer = controlplane::Answer::reply(message);
  answer.headers.emplace_back("cache-control", "max-age=3600");
  return answer;
}

}  // namespace

ScenarioControlPlane::ScenarioControlPlane(const TestCa& ca, const std::string& host_name,
                                           std::map<std::string, std::string> credentials) {
  const auto issued = ca.issue_server({host_name}, {});
  controlplane::FakeControlPlane::Options options;
  options.tls = controlplane::ServerTls{issued.chain_pem, issued.private_key_pem};
  options.responder =
      [routes = routes_, ca, credentials = std::move(credentials)](
          const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
    if (call.method == "GetPolicy") {
      const std::string host = policy_target_host(call);
      std::lock_guard lock(routes->mutex);
      const auto it = routes->directives.find(host);
      if (it == routes->directives.end()) {
        return controlplane::Answer::failure(grpc::StatusCode::NOT_FOUND,
                                             "no directive for '" + host + "'");
      }
      kestro::PolicyResponse policy;
      policy.set_policy(it->second.dump());
      return cached_for_an_hour(policy);
    }
    if (call.method == "GetCredentials") {
      const auto request = nlohmann::json::parse(
          call.request_as<kestro::CredentialsRequest>().credentials_request(), nullptr, false);
      nlohmann::json values = nlohmann::json::array();
      if (request.is_object() && request.contains("credentials") &&
          request["credentials"].is_array()) {
        for (const auto& name : request["credentials"]) {
          if (!name.is_string()) continue;
          const auto it = credentials.find(name.get<std::string>());
          values.push_back(
              {{"name", name},
               {"value", it == credentials.end() ? nlohmann::json() : nlohmann::json(it->second)}});
        }
      }
      kestro::CredentialsResponse response;
      response.set_credentials(
          nlohmann::json{{"version", "1.0.0"}, {"credentials", values}}.dump());
      return cached_for_an_hour(response);
    }
    if (call.method == "GetCertificate") {
      const auto request = call.request_as<kestro::CertificateRequest>();
      kestro::CertificateResponse response;
      response.set_certificate_chain(
          ca.sign_csr(request.certificate_signing_request(), 30).chain_pem);
      return controlplane::Answer::reply(response);
    }
    if (call.method == "ReportEvents") return controlplane::Answer::reply(kestro::EventResponse());
    return std::nullopt;
  };
  fake_ = std::make_unique<controlplane::FakeControlPlane>(std::move(options));
}

void ScenarioControlPlane::route(const std::string& host, nlohmann::json directive) {
  std::lock_guard lock(routes_->mutex);
  routes_->directives[host] = std::move(directive);
}

std::vector<nlohmann::json> ScenarioControlPlane::events() const {
  std::vector<nlohmann::json> events;
  for (const auto& call : fake_->calls("ReportEvents")) {
    const auto report =
        nlohmann::json::parse(call.request_as<kestro::EventRequests>().events(), nullptr, false);
    if (!report.is_object() || !report.contains("events") || !report["events"].is_array()) {
      // Kept as it came, so that the test sees it (and searches it for markers).
      events.push_back(report);
      continue;
    }
    for (const auto& event : report["events"]) events.push_back(event);
  }
  return events;
}

std::vector<std::string> ScenarioControlPlane::policy_hosts() const {
  std::vector<std::string> hosts;
  for (const auto& call : fake_->calls("GetPolicy")) hosts.push_back(policy_target_host(call));
  return hosts;
}

// ---- ConnectRelay ----

ConnectRelay::ConnectRelay(std::uint16_t proxy_port, std::string authority)
    : proxy_port_(proxy_port), authority_(std::move(authority)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectRelay::~ConnectRelay() {
  if (stop_pipe_[1] >= 0) {
    const char byte = 0;
    (void)::write(stop_pipe_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& carrier : carriers_) carrier.join();
  for (const int fd : {listener_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::string> ConnectRelay::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

void ConnectRelay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only this thread adds carriers, and the destructor joins them after this thread ended.
    carriers_.emplace_back([this, client] { carry(client); });
  }
}

void ConnectRelay::carry(int client) {
  // The client's first bytes, when they come within the bound, go right behind the CONNECT.
  std::string first;
  pollfd ready[2] = {{client, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  if (::poll(ready, 2, 10000) > 0 && ready[0].revents != 0) {
    char buffer[4096];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n > 0) first.assign(buffer, static_cast<std::size_t>(n));
  }
  const int proxy = connect_loopback(proxy_port_);
  std::string status_line;
  std::string behind;
  if (proxy >= 0 && write_all(proxy, "CONNECT " + authority_ + " HTTP/1.1\r\nHost: " + authority_ +
                                         "\r\n\r\n" + first)) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(proxy, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      status_line = head.substr(0, head.find("\r\n"));
      behind = head.substr(end + 4);
    }
  }
  {
    std::lock_guard lock(mutex_);
    answers_.push_back(status_line);
  }
  if (!status_line.starts_with("HTTP/1.1 200") || !write_all(client, behind)) {
    ::close(client);
    if (proxy >= 0) ::close(proxy);
    return;
  }
  // Both directions until both have ended; an ended direction half-closes the other side.
  bool open[2] = {true, true};  // client to proxy, proxy to client
  const int from[2] = {client, proxy};
  const int to[2] = {proxy, client};
  char buffer[16384];
  while (open[0] || open[1]) {
    pollfd fds[3];
    int count = 0;
    int direction_of[2] = {-1, -1};
    for (int d = 0; d < 2; ++d) {
      if (!open[d]) continue;
      direction_of[count] = d;
      fds[count++] = {from[d], POLLIN, 0};
    }
    fds[count++] = {stop_pipe_[0], POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(count), 30000) <= 0 || fds[count - 1].revents != 0) break;
    bool failed = false;
    for (int i = 0; i + 1 < count; ++i) {
      if (fds[i].revents == 0) continue;
      const int d = direction_of[i];
      const ssize_t n = ::recv(from[d], buffer, sizeof buffer, 0);
      if (n > 0) {
        if (!write_all(to[d], std::string_view(buffer, static_cast<std::size_t>(n)))) {
          failed = true;
        }
        continue;
      }
      if (n < 0) failed = true;
      open[d] = false;
      ::shutdown(to[d], SHUT_WR);
    }
    if (failed) break;
  }
  ::close(client);
  ::close(proxy);
}

// ---- Plain GET and markers ----

std::optional<std::string> plain_get(std::uint16_t port, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::string answer;
  std::optional<std::string> body;
  if (write_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    char buffer[16384];
    std::optional<std::size_t> length;
    for (;;) {
      const auto end = answer.find("\r\n\r\n");
      if (end != std::string::npos && !length) {
        // The endpoint frames its answer with Content-Length; without one it ends at the close.
        std::string head = answer.substr(0, end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto field = head.find("\r\ncontent-length:");
        length =
            field == std::string::npos
                ? std::string::npos
                : std::stoul(head.substr(field + std::string_view("\r\ncontent-length:").size()));
      }
      if (end != std::string::npos && *length != std::string::npos &&
          answer.size() >= end + 4 + *length) {
        break;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = answer.find("\r\n\r\n");
    if (end != std::string::npos && answer.starts_with("HTTP/1.1 200")) {
      body = answer.substr(end + 4);
      if (length && *length != std::string::npos && body->size() > *length) body->resize(*length);
    }
  }
  ::close(fd);
  return body;
}

std::vector<std::string> markers_found(std::string_view text,
                                       const std::vector<MarkerForm>& markers) {
  std::vector<std::string> found;
  for (const auto& marker : markers) {
    for (auto at = text.find(marker.text); at != std::string_view::npos;
         at = text.find(marker.text, at + 1)) {
      found.push_back(marker.name + " in: " + line_around(text, at));
    }
  }
  return found;
}

nlohmann::json http_endpoint(std::string_view host, std::uint16_t port, bool tls) {
  return nlohmann::json{{"applicationProtocol", "HTTP"},
                        {"tls", tls},
                        {"transportProtocol", "TCP"},
                        {"host", host},
                        {"port", port}};
}

}  // namespace kestro::testing::proxy_host
