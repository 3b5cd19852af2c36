// Every request gets an answer from the real kestro_proxy_host program, and, where its chain ran,
// its access events: heads, chunk-size lines and trailers whose lines end with a bare LF (as
// `printf ... | nc` sends them) are refused at once rather than waited on, a server workload that
// answers so ends its exchange at once too, an HTTP/1.0 client's connection ends after its answer,
// and a credential too long for a field of the forwarded head is an injection error like any
// other instead of a connection dropped without a word.
//
// One host serves the whole table, one row after the other. Each row states what the client gets,
// what the server workload received and that another client is served right after it. The access
// events are sent when the host stops, so each row's events are checked once the table has run; a
// row finds its events by the unique path it asked for.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestro.pb.h"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"

namespace kestro::testing::proxy_host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only bounds on how long a broken host may keep a row waiting; no outcome depends on them.
constexpr milliseconds kAnswerBound{10000};
constexpr milliseconds kCloseBound{5000};

// The credential of the usual directive: distinctive, so that any copy of it anywhere is found.
constexpr std::string_view kCredentialName = "KX_TOKEN";
constexpr std::string_view kSecret = "kx-sekret-5be0c9d1e7a4";
// The longest value a forwarded field can hold.
constexpr std::size_t kFieldValueLimit = 65533;

// A credential of `size` bytes that no other text in the test contains.
std::string long_credential(std::size_t size) {
  std::string value = "kx-long-" + std::to_string(size) + "-";
  for (std::size_t i = 0; value.size() < size; ++i) value += static_cast<char>('a' + i * 7 % 26);
  value.resize(size);
  return value;
}

// ---- The server workload ----

// A loopback server workload that records every byte of every connection, reads each request to
// its end and answers it with the bytes scripted for the key its request line holds (else
// "200 ok"), then keeps recording until the engine ends the connection. A request that never
// ends is never answered.
class Upstream {
 public:
  Upstream() : listen_fd_(listen_loopback(port_)) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Upstream() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (const auto& c : connections_) shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    for (const auto& c : connections_) close(c->fd);
    close(listen_fd_);
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  std::uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  void script(std::string key, std::string answer) {
    std::lock_guard lock(mutex_);
    scripts_[std::move(key)] = std::move(answer);
  }

  // What the connections whose request line holds `key` received, and whether the engine has
  // ended all of them.
  struct Received {
    std::size_t connections = 0;
    std::string bytes;
    bool all_ended = true;
  };
  Received received(std::string_view key) const {
    std::lock_guard lock(mutex_);
    Received out;
    for (const auto& c : connections_) {
      if (c->bytes.substr(0, c->bytes.find('\n')).find(key) == std::string::npos) continue;
      ++out.connections;
      out.bytes += c->bytes;
      out.all_ended = out.all_ended && c->ended;
    }
    return out;
  }

 private:
  struct Connection {
    int fd = -1;
    std::string bytes;
    bool ended = false;
  };

  void accept_loop() {
    for (;;) {
      const int fd = accept_connection(listen_fd_, stopping_);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      auto& connection = connections_.emplace_back(std::make_unique<Connection>());
      connection->fd = fd;
      threads_.emplace_back([this, c = connection.get()] { serve(*c); });
    }
  }

  // Reads until `enough` holds for what came; false once the engine has ended the connection.
  bool read_until(Connection& c, const std::function<bool(std::string_view)>& enough) {
    char buffer[64 * 1024];
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (enough(c.bytes)) return true;
      }
      if (stopping_) return false;
      pollfd pfd{c.fd, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        c.ended = true;
        return false;
      }
      c.bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void serve(Connection& c) {
    const auto whole = [](std::string_view bytes) {
      const auto head = parse_head(bytes);
      std::size_t used = 0;
      return head && complete_body(*head, bytes.substr(head->size), used);
    };
    if (!read_until(c, whole)) return;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    {
      std::lock_guard lock(mutex_);
      const auto line = c.bytes.substr(0, c.bytes.find("\r\n"));
      for (const auto& [key, scripted] : scripts_) {
        if (line.find(key) != std::string::npos) answer = scripted;
      }
    }
    for (std::string_view rest = answer; !rest.empty();) {
      const ssize_t n = send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    read_until(c, [](std::string_view) { return false; });
  }

  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> scripts_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// ---- The control plane ----

// The directive for a request's target port: the usual one injects the usual credential as a
// bearer token, the one for a port of `long_credentials` injects a credential of its length as an
// API key.
class Directives {
 public:
  explicit Directives(std::map<std::uint16_t, std::size_t> long_credentials)
      : long_credentials_(std::move(long_credentials)) {}

  std::optional<controlplane::Answer> operator()(const controlplane::RecordedCall& call) const {
    if (call.method == "GetPolicy") {
      const auto request = nlohmann::json::parse(
          call.request_as<kestro::PolicyRequest>().client_request(), nullptr, false);
      if (!request.is_object()) return std::nullopt;
      const auto port = request.value("/network/targetPort"_json_pointer, 0);
      nlohmann::json header;
      if (const auto it = long_credentials_.find(static_cast<std::uint16_t>(port));
          it != long_credentials_.end()) {
        header = {{"action", "replace"}, {"X-Api-Key", "$KX_LONG_" + std::to_string(it->second)}};
      } else {
        header = {{"action", "replace"},
                  {"Authorization", "Bearer $" + std::string(kCredentialName)}};
      }
      nlohmann::json inject = {{"http", {{"headers", nlohmann::json::array({header})}}}};
      kestro::PolicyResponse policy;
      policy.set_policy(
          directive::with_inject(directive_to("127.0.0.1", static_cast<std::uint16_t>(port), false),
                                 inject)
              .dump());
      return for_an_hour(controlplane::Answer::reply(policy));
    }
    if (call.method != "GetCredentials") return std::nullopt;
    const auto document = nlohmann::json::parse(
        call.request_as<kestro::CredentialsRequest>().credentials_request(), nullptr, false);
    if (!document.is_object()) return std::nullopt;
    nlohmann::json credentials = nlohmann::json::array();
    for (const auto& name : document.value("credentials", nlohmann::json::array())) {
      const std::string text = name.is_string() ? name.get<std::string>() : "";
      nlohmann::json value;
      if (text == kCredentialName) value = kSecret;
      if (text.starts_with("KX_LONG_")) value = long_credential(std::stoul(text.substr(8)));
      credentials.push_back({{"name", name}, {"value", value}});
    }
    kestro::CredentialsResponse response;
    response.set_credentials(
        nlohmann::json{{"version", "1.0.0"}, {"credentials", credentials}}.dump());
    return for_an_hour(controlplane::Answer::reply(response));
  }

 private:
  static controlplane::Answer for_an_hour(controlplane::Answer answer) {
    answer.headers.emplace_back("cache-control", "max-age=3600");
    return answer;
  }

  std::map<std::uint16_t, std::size_t> long_credentials_;
};

// ---- The table ----

struct Row {
  std::string name;
  // The request, with {S} for the server workload's authority and {P} for the row's path.
  std::string request;
  // The server workload's answer.
  std::optional<std::string> upstream_answer{};
  // The credential length of the row's own directive; 0: the usual directive.
  std::size_t credential = 0;

  // What the client gets: one complete answer with this status, or (when `cut_off`) the head of
  // one and then the end of its connection.
  int status = 200;
  bool cut_off = false;
  bool host_closes = true;

  // What the server workload gets: nothing at all, a complete request, or (`incomplete`) its
  // head and never its end.
  bool forwarded = true;
  bool incomplete = false;
  std::function<void(const Head&, const std::string& body)> upstream_check{};

  // The access events: none, or a request event with these and a response event with the status.
  bool events = true;
  std::string event_result = "Modified";
  std::string event_reason{};
  std::string event_version = "HTTP/1.1";
  int event_status = 200;
};

std::string row_path(const std::string& name) { return "/every/" + name + "/"; }

std::string filled(std::string text, const std::string& authority, const std::string& path) {
  for (const auto& [key, value] : {std::pair{"{S}", authority}, std::pair{"{P}", path}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, 3, value);
      at += value.size();
    }
  }
  return text;
}

void has_field(const Head& head, std::string_view name, std::string_view value) {
  EXPECT_EQ(values_of(head.fields, name), std::vector<std::string>{std::string(value)}) << name;
}

std::vector<Row> rows() {
  std::vector<Row> rows;
  const std::string post_chunked =
      "POST http://{S}{P} HTTP/1.1\r\nHost: {S}\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A request the engine refuses with 400 before anything reaches a server workload.
  const auto refused = [&](std::string name, std::string request) {
    return Row{.name = std::move(name),
               .request = std::move(request),
               .status = 400,
               .forwarded = false,
               .events = false};
  };
  // A chunked request whose body breaks after its head went on: the client hears that its
  // request was bad; the server workload never gets the request's end; the chain's events tell
  // of the forwarding that broke off.
  const auto broken_body = [&](std::string name, std::string body) {
    return Row{.name = std::move(name),
               .request = post_chunked + body,
               .status = 400,
               .incomplete = true,
               .event_status = 504};
  };

  // Bare LF where a line of the request head ends.
  rows.push_back(refused("LfEndsTheRequestLine", "GET http://{S}{P} HTTP/1.1\nHost: {S}\r\n\r\n"));
  rows.push_back(
      refused("LfEndsAFieldLine", "GET http://{S}{P} HTTP/1.1\r\nHost: {S}\nAccept: */*\r\n\r\n"));
  rows.push_back(refused("LfIsTheBlankLine", "GET http://{S}{P} HTTP/1.1\r\nHost: {S}\r\n\n"));
  rows.push_back(refused("LfOnly", "GET http://{S}{P} HTTP/1.1\nHost: {S}\n\n"));
  // Bare LF in a chunked body's lines.
  rows.push_back(broken_body("LfEndsAChunkSizeLine", "4\naaaa\n0\n\n"));
  rows.push_back(broken_body("LfEndsATrailer", "4\r\naaaa\r\n0\r\nX-Sum: 1\n\n"));
  // Bare LF in the server workload's answer: its head is no answer at all, and a body whose
  // chunk lines end so ends the client's connection after the head that went out already.
  rows.push_back(Row{.name = "UpstreamHeadLfOnly",
                     .request = "GET http://{S}{P} HTTP/1.1\r\nHost: {S}\r\n\r\n",
                     .upstream_answer = "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
                     .status = 504,
                     .host_closes = false,
                     .event_status = 504});
  rows.push_back(
      Row{.name = "UpstreamChunkLineLf",
          .request = "GET http://{S}{P} HTTP/1.1\r\nHost: {S}\r\n\r\n",
          .upstream_answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nok\n0\n\n",
          .cut_off = true});

  // HTTP/1.0: answered with "Connection: close" and the connection ends, whatever it asked for.
  for (const auto& [name, fields] : std::vector<std::pair<std::string, std::string>>{
           {"Http10", ""}, {"Http10KeepAlive", "Connection: keep-alive\r\n"}}) {
    rows.push_back(Row{.name = name,
                       .request = "GET http://{S}{P} HTTP/1.0\r\nHost: {S}\r\n" + fields + "\r\n",
                       .upstream_check =
                           [](const Head& head, const std::string&) {
                             has_field(head, "connection", "close");
                             has_field(head, "authorization", "Bearer " + std::string(kSecret));
                             EXPECT_TRUE(values_of(head.fields, "keep-alive").empty());
                           },
                       .event_version = "HTTP/1.0"});
  }

  // Credentials about as long as a field can hold: the longest goes on whole; a longer one is an
  // injection error like any other, and the request goes on without it.
  for (const std::size_t length : {kFieldValueLimit, kFieldValueLimit + 1, std::size_t{65536}}) {
    const bool fits = length <= kFieldValueLimit;
    rows.push_back(
        Row{.name = "CredentialOf" + std::to_string(length) + "Bytes",
            .request = "GET http://{S}{P} HTTP/1.1\r\nHost: {S}\r\nConnection: close\r\n\r\n",
            .credential = length,
            .upstream_check =
                [length, fits](const Head& head, const std::string&) {
                  const auto keys = values_of(head.fields, "x-api-key");
                  ASSERT_EQ(keys.size(), fits ? 1u : 0u);
                  if (fits) {
                    EXPECT_TRUE(keys[0] == long_credential(length)) << "not the credential";
                  }
                },
            .event_result = fits ? "Modified" : "Passthrough",
            .event_reason = fits ? "" : "header value exceeds 65533 bytes"});
  }
  return rows;
}

void run_row(const Row& row, std::uint16_t proxy_port, const Upstream& upstream) {
  const std::string path = row_path(row.name);
  RawClient client(proxy_port);
  const auto until = Clock::now() + kAnswerBound;
  const auto answered = [&] {
    if (row.cut_off) return client.closed();
    return !answers_of(client).empty() && (!row.host_closes || client.closed());
  };
  client.send(filled(row.request, upstream.authority(), path), answered, until, kCloseBound);
  client.read_until(answered, until);

  // What the client got.
  const auto answers = answers_of(client);
  if (row.cut_off) {
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 " + std::to_string(row.status)))
        << client.received().substr(0, 256);
    EXPECT_TRUE(answers.empty()) << "a complete answer from a broken one";
    EXPECT_TRUE(client.closed()) << "the broken answer was not ended";
  } else {
    ASSERT_EQ(answers.size(), 1u) << "the client got: " << client.received().substr(0, 256);
    EXPECT_EQ(answers[0].status, row.status);
    if (row.host_closes) {
      EXPECT_EQ(values_of(answers[0].fields, "connection"), std::vector<std::string>{"close"});
      EXPECT_TRUE(client.closed()) << "the host kept the connection";
    }
  }

  // What the server workload got.
  const auto received = [&] { return upstream.received(path); };
  if (!row.forwarded) {
    EXPECT_EQ(received().connections, 0u) << received().bytes.substr(0, 256);
    return;
  }
  // The server workload records what came on its own threads: the row waits until the engine
  // has ended its connections, and so until everything it sent is recorded.
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = received();
        return now.connections > 0 && now.all_ended;
      },
      kCloseBound))
      << "no connection, or the engine keeps its connection to the server workload";
  const auto bytes = received().bytes;
  const auto head = parse_head(bytes);
  ASSERT_TRUE(head.has_value()) << "no request head reached the server workload";
  EXPECT_TRUE(head->start_line.ends_with(path + " HTTP/1.1")) << head->start_line;
  std::size_t used = 0;
  const auto body = complete_body(*head, std::string_view(bytes).substr(head->size), used);
  EXPECT_EQ(body.has_value(), !row.incomplete) << bytes.substr(head->size, 256);
  if (row.upstream_check) row.upstream_check(*head, body.value_or(""));
}

// The request and response events of the connections whose requests name `path`.
std::pair<std::vector<nlohmann::json>, std::vector<nlohmann::json>> events_of(
    const std::vector<nlohmann::json>& events, const std::string& path) {
  std::pair<std::vector<nlohmann::json>, std::vector<nlohmann::json>> mine;
  for (const auto& event : connection_events(events, path)) {
    const auto type = text_at(event, "/meta/eventType");
    (type == "http.request" ? mine.first : mine.second).push_back(event);
  }
  return mine;
}

void check_events(const Row& row, const std::vector<nlohmann::json>& events) {
  const auto [requests, responses] = events_of(events, row_path(row.name));
  if (!row.events) {
    EXPECT_TRUE(requests.empty() && responses.empty());
    return;
  }
  ASSERT_EQ(requests.size(), 1u) << "the row has no single request event";
  ASSERT_EQ(responses.size(), 1u) << "the row has no single response event";
  const auto& request = requests[0];
  EXPECT_EQ(text_at(request, "/application/http/httpVersion"), row.event_version);
  EXPECT_EQ(text_at(request, "/outcome/result"), row.event_result);
  EXPECT_EQ(text_at(request, "/outcome/reason"), row.event_reason);
  EXPECT_EQ(text_at(request, "/meta/severity"), row.event_reason.empty() ? "Info" : "Error");
  EXPECT_EQ(responses[0].value("/application/http/httpResponseCode"_json_pointer, 0),
            row.event_status);
}

TEST(EveryAnswerTest, EveryRequestIsAnsweredAndReported) {
  const auto dir = temp_dir();
  TestCa ca;
  const auto roots = dir / "ca.pem";
  write_text(roots, ca.certificate_pem());
  Upstream upstream;
  // A server workload of its own for each long credential: the directive is chosen by the
  // destination, and the credential by the directive.
  const auto table = rows();
  std::map<std::string, std::unique_ptr<Upstream>> own;
  std::map<std::uint16_t, std::size_t> long_credentials;
  for (const auto& row : table) {
    if (row.credential == 0) continue;
    auto& server = own[row.name] = std::make_unique<Upstream>();
    long_credentials[server->port()] = row.credential;
  }
  auto control_plane = directive_control_plane(
      ca, directive_to("127.0.0.1", upstream.port(), false), Directives(long_credentials));
  auto arguments = control_plane_host_arguments(*control_plane);
  arguments.insert(arguments.end(), {"--server-roots", roots.string()});
  HostProcess host(arguments, dir, {"SSL_CERT_FILE=" + roots.string()});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();
  const std::string up = upstream.authority();
  expect_another_client_served(proxy_port, up, "/warm-up");

  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const Upstream& server = row.credential == 0 ? upstream : *own.at(row.name);
    if (row.upstream_answer) upstream.script(row_path(row.name), *row.upstream_answer);
    run_row(row, proxy_port, server);
    expect_another_client_served(proxy_port, up, "/beside/" + row.name);
  }
  ASSERT_FALSE(host.has_ended()) << "the host ended with status " << host.wait() << "\n"
                                 << notable_log(host);

  // A stop has every queued event sent.
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << notable_log(host);
  const auto events = reported_events(*control_plane);
  std::string all_events;
  for (const auto& event : events) all_events += event.dump() + "\n";
  for (const auto& row : table) {
    SCOPED_TRACE(row.name + " (events)");
    check_events(row, events);
  }
  // No credential anywhere: neither the usual one nor a piece of a long one.
  const std::string log = host.standard_error();
  for (const std::string& secret :
       {std::string(kSecret), std::string("kx-long-"), long_credential(64).substr(32)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a credential is logged";
    EXPECT_EQ(all_events.find(secret), std::string::npos) << "a credential is in an event";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
