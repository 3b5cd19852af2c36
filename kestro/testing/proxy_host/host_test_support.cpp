#include "kestro/testing/proxy_host/host_test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "kestro.pb.h"
#include "kestro/testing/directive/test_helpers.hpp"

namespace kestro::testing::proxy_host {

int listen_loopback(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t refused_port() {
  std::uint16_t port = 0;
  const int fd = listen_loopback(port);
  if (fd >= 0) close(fd);
  return port;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

std::string notable_log(const HostProcess& host) {
  std::istringstream lines(host.standard_error());
  std::vector<std::string> kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" DEBUG ") == std::string::npos && line.find(" INFO ") == std::string::npos &&
        line.find(" TRACE ") == std::string::npos) {
      kept.push_back(line.substr(0, 300));
    }
  }
  std::string text;
  for (std::size_t i = kept.size() > 20 ? kept.size() - 20 : 0; i < kept.size(); ++i) {
    text += kept[i] + "\n";
  }
  return text;
}

std::unique_ptr<controlplane::FakeControlPlane> directive_control_plane(
    const TestCa& ca, const nlohmann::json& directive,
    std::function<std::optional<controlplane::Answer>(const controlplane::RecordedCall&)>
        responder) {
  const auto issued = ca.issue_server();
  controlplane::FakeControlPlane::Options options;
  options.tls = controlplane::ServerTls{issued.chain_pem, issued.private_key_pem};
  options.responder = std::move(responder);
  auto control_plane = std::make_unique<controlplane::FakeControlPlane>(std::move(options));
  kestro::PolicyResponse policy;
  policy.set_policy(directive.dump());
  auto answer = controlplane::Answer::reply(policy);
  answer.headers.emplace_back("cache-control", "max-age=3600");
  control_plane->answer_always("GetPolicy", std::move(answer));
  control_plane->answer_always("ReportEvents",
                               controlplane::Answer::reply(kestro::EventResponse()));
  return control_plane;
}

std::vector<std::string> control_plane_host_arguments(
    const controlplane::FakeControlPlane& control_plane) {
  return control_plane_host_arguments(static_cast<std::uint16_t>(control_plane.port()));
}

std::vector<std::string> control_plane_host_arguments(std::uint16_t port) {
  return {"--listen",        "127.0.0.1:0",
          "--control-plane", "https://127.0.0.1:" + std::to_string(port),
          "--access-token",  std::string(kHostAccessToken)};
}

nlohmann::json directive_to(std::string_view host, std::uint16_t port, bool tls) {
  return directive::base_directive({{"applicationProtocol", "HTTP"},
                                    {"tls", tls},
                                    {"transportProtocol", "TCP"},
                                    {"host", host},
                                    {"port", port}});
}

std::vector<nlohmann::json> reported_events(const controlplane::FakeControlPlane& control_plane) {
  std::vector<nlohmann::json> events;
  for (const auto& call : control_plane.calls("ReportEvents")) {
    const auto report =
        nlohmann::json::parse(call.request_as<kestro::EventRequests>().events(), nullptr, false);
    EXPECT_TRUE(report.is_object() && report.contains("events")) << report.dump();
    if (!report.is_object() || !report.contains("events")) continue;
    EXPECT_EQ(report["count"], report["events"].size());
    for (const auto& event : report["events"]) events.push_back(event);
  }
  return events;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

long ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

RawClient::RawClient(std::uint16_t port) : start_(Clock::now()), fd_(connect_loopback(port)) {
  if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

void RawClient::send(std::string_view bytes, const std::function<bool()>& answered,
                     Clock::time_point until, std::chrono::milliseconds gone_bound) {
  while (!bytes.empty() && !closed() && Clock::now() < until && !answered()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      sent_ += static_cast<std::uint64_t>(n);
      read_available();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The host is gone; what it wrote before may still wait to be read.
      read_until([] { return false; }, Clock::now() + gone_bound);
      if (!closed()) mark_closed();
      return;
    }
    wait_for(POLLIN | POLLOUT, until);
  }
}

void RawClient::read_until(const std::function<bool()>& done, Clock::time_point until) {
  while (!closed() && !done() && Clock::now() < until) wait_for(POLLIN, until);
}

void RawClient::abort() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void RawClient::wait_for(short events, Clock::time_point until) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return;
  pollfd pfd{fd_, events, 0};
  if (poll(&pfd, 1, static_cast<int>(std::min<long>(left, 50))) > 0 &&
      (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    read_available();
  }
}

void RawClient::read_available() {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    mark_closed();
    return;
  }
}

void RawClient::mark_closed() {
  closed_after_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
}

}  // namespace kestro::testing::proxy_host
