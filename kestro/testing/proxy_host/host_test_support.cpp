#include "kestro/testing/proxy_host/host_test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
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
  // Bound for the rest of the process and never listened on: a connect is refused, and no other
  // socket can take the port meanwhile (tests running in parallel bind port 0 with SO_REUSEADDR,
  // which a socket bound without it keeps out even while it does not listen). The descriptor is
  // kept open on purpose.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot bind on loopback";
    if (fd >= 0) close(fd);
    return 0;
  }
  return ntohs(address.sin_port);
}

int accept_connection(int listen_fd, const std::atomic<bool>& stopping) {
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (stopping || errno != EINTR) return -1;
  }
}

boost::asio::ip::tcp::socket connect_client(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval bound{60, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  return socket;
}

unsigned connect_through(boost::asio::ip::tcp::socket& socket, const std::string& authority,
                         const std::string& behind) {
  boost::asio::write(socket, boost::asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " +
                                                 authority + "\r\n\r\n" + behind));
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n")) {
    boost::system::error_code ec;
    if (boost::asio::read(socket, boost::asio::buffer(&c, 1), ec) != 1) return 0;
    head.push_back(c);
  }
  return static_cast<unsigned>(std::stoul(head.substr(9, 3)));
}

std::string exchange_once(std::uint16_t port, std::string_view request,
                          std::chrono::steady_clock::time_point until) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string received;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return received;
}

int status_of(const std::string& received) {
  if (!received.starts_with("HTTP/1.1 ") || received.size() < 12) return 0;
  return std::stoi(received.substr(9, 3));
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> list_members(std::string_view value) {
  std::vector<std::string> members;
  while (!value.empty()) {
    const auto comma = value.find(',');
    auto member = trim(value.substr(0, comma));
    if (!member.empty()) members.push_back(lower(std::move(member)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return members;
}

std::optional<Head> parse_head(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Head head;
  head.size = end + 4;
  const auto line_end = bytes.find("\r\n");
  head.start_line = std::string(bytes.substr(0, line_end));
  for (auto at = line_end + 2; at < end + 2;) {
    const auto next = bytes.find("\r\n", at);
    const auto line = bytes.substr(at, next - at);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      head.fields.emplace_back(lower(std::string(line)), "");
    } else {
      head.fields.emplace_back(lower(std::string(line.substr(0, colon))),
                               trim(line.substr(colon + 1)));
    }
    at = next + 2;
  }
  return head;
}

std::vector<std::string> values_of(const Fields& fields, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [field, value] : fields) {
    if (field == name) values.push_back(value);
  }
  return values;
}

std::optional<std::string> decode_chunked(std::string_view bytes, std::size_t& used) {
  std::string body;
  std::size_t at = 0;
  for (;;) {
    const auto line_end = bytes.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string size_text(bytes.substr(at, line_end - at));
    char* parsed_end = nullptr;
    const auto size = std::strtoull(size_text.c_str(), &parsed_end, 16);
    if (parsed_end == size_text.c_str()) return std::nullopt;
    at = line_end + 2;
    if (size == 0) {
      // Trailer fields, up to the empty line.
      for (;;) {
        const auto trailer_end = bytes.find("\r\n", at);
        if (trailer_end == std::string_view::npos) return std::nullopt;
        const bool last = trailer_end == at;
        at = trailer_end + 2;
        if (last) {
          used = at;
          return body;
        }
      }
    }
    if (bytes.size() < at + size + 2) return std::nullopt;
    body.append(bytes.substr(at, size));
    at += size + 2;
  }
}

bool is_chunked(const Fields& fields) {
  const auto codings = values_of(fields, "transfer-encoding");
  if (codings.empty()) return false;
  const auto members = list_members(codings.back());
  return !members.empty() && members.back() == "chunked";
}

std::optional<std::uint64_t> content_length(const Fields& fields) {
  const auto values = values_of(fields, "content-length");
  if (values.empty() || values.front().empty() ||
      std::isdigit(static_cast<unsigned char>(values.front()[0])) == 0) {
    return std::nullopt;
  }
  return std::strtoull(values.front().c_str(), nullptr, 10);
}

std::optional<std::string> complete_body(const Head& head, std::string_view rest,
                                         std::size_t& used) {
  if (is_chunked(head.fields)) return decode_chunked(rest, used);
  const auto length = content_length(head.fields).value_or(0);
  if (rest.size() < length) return std::nullopt;
  used = length;
  return std::string(rest.substr(0, length));
}

std::vector<Answer> parse_answers(std::string_view bytes, bool closed) {
  std::vector<Answer> answers;
  for (;;) {
    const auto head = parse_head(bytes);
    if (!head) break;
    Answer answer;
    answer.status_line = head->start_line;
    answer.fields = head->fields;
    if (answer.status_line.starts_with("HTTP/") && answer.status_line.size() >= 12) {
      answer.status = std::atoi(answer.status_line.substr(9, 3).c_str());
    }
    auto rest = bytes.substr(head->size);
    if ((answer.status >= 100 && answer.status < 200) || answer.status == 204 ||
        answer.status == 304) {
      answers.push_back(std::move(answer));
      if (answers.back().status == 101) break;
      bytes = rest;
      continue;
    }
    if (is_chunked(answer.fields)) {
      std::size_t used = 0;
      auto body = decode_chunked(rest, used);
      if (!body) break;
      answer.body = std::move(*body);
      bytes = rest.substr(used);
    } else if (const auto length = content_length(answer.fields)) {
      if (rest.size() < *length) break;
      answer.body = std::string(rest.substr(0, *length));
      bytes = rest.substr(*length);
    } else {
      if (!closed) break;
      answer.body = std::string(rest);
      bytes = {};
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

std::vector<Answer> answers_of(const RawClient& client) {
  return parse_answers(client.received(), client.closed());
}

void expect_another_client_served(std::uint16_t proxy_port, const std::string& up,
                                  const std::string& path) {
  // Only bounds on how long a broken host may keep the check waiting.
  constexpr std::chrono::milliseconds kAnswerBound{10000};
  constexpr std::chrono::milliseconds kCloseBound{5000};
  RawClient client(proxy_port);
  const auto until = RawClient::Clock::now() + kAnswerBound;
  client.send(
      "GET http://" + up + path + " HTTP/1.1\r\nHost: " + up + "\r\nConnection: close\r\n\r\n",
      [] { return false; }, until, kCloseBound);
  client.read_until([&] { return !answers_of(client).empty(); }, until);
  const auto answers = answers_of(client);
  ASSERT_EQ(answers.size(), 1u) << "another client got: " << client.received().substr(0, 256);
  EXPECT_EQ(answers.front().status, 200) << "another client was not served";
  EXPECT_EQ(answers.front().body, "ok");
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

std::vector<std::string> error_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" ERROR ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 1));
  }
  return lines;
}

std::optional<controlplane::Answer> certificate_from(const TestCa& ca,
                                                     const controlplane::RecordedCall& call) {
  if (call.method != "GetCertificate") return std::nullopt;
  const auto request = call.request_as<kestro::CertificateRequest>();
  kestro::CertificateResponse response;
  response.set_certificate_chain(ca.sign_csr(request.certificate_signing_request(), 30).chain_pem);
  return controlplane::Answer::reply(response);
}

std::optional<controlplane::Answer> credentials_from(
    const std::map<std::string, std::string>& values, const controlplane::RecordedCall& call) {
  if (call.method != "GetCredentials") return std::nullopt;
  const auto document = nlohmann::json::parse(
      call.request_as<kestro::CredentialsRequest>().credentials_request(), nullptr, false);
  nlohmann::json credentials = nlohmann::json::array();
  if (document.is_object() && document.contains("credentials") &&
      document["credentials"].is_array()) {
    for (const auto& name : document["credentials"]) {
      const auto it = name.is_string() ? values.find(name.get<std::string>()) : values.end();
      credentials.push_back(
          {{"name", name},
           {"value", it == values.end() ? nlohmann::json() : nlohmann::json(it->second)}});
    }
  }
  kestro::CredentialsResponse response;
  response.set_credentials(
      nlohmann::json{{"version", "1.0.0"}, {"credentials", credentials}}.dump());
  auto answer = controlplane::Answer::reply(response);
  answer.headers.emplace_back("cache-control", "max-age=3600");
  return answer;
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

std::string text_at(const nlohmann::json& event, const std::string& pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (!event.contains(at) || !event[at].is_string()) return "";
  return event[at].get<std::string>();
}

std::vector<nlohmann::json> connection_events(const std::vector<nlohmann::json>& events,
                                              const std::string& path) {
  std::vector<std::string> connection_ids;
  for (const auto& event : events) {
    const auto uri = text_at(event, "/application/http/uri");
    if (uri.find(path) != std::string::npos) {
      connection_ids.push_back(text_at(event, "/meta/connectionId"));
    }
  }
  std::vector<nlohmann::json> mine;
  for (const auto& event : events) {
    const auto id = text_at(event, "/meta/connectionId");
    if (std::find(connection_ids.begin(), connection_ids.end(), id) != connection_ids.end()) {
      mine.push_back(event);
    }
  }
  return mine;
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
