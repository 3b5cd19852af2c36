// The engine as an HTTP intermediary, against the real kestro_proxy_host program: what it answers
// itself (TRACE, OPTIONS at the last hop), the hop-by-hop fields it drops in both directions,
// the framing it writes anew, the Host it trusts, the request targets it passes on byte for byte,
// and the early final answers and interim answers of a server workload it relays. The control
// plane's directive injects a bearer credential into every forwarded request, so every row also
// shows where that credential goes, and that it never comes back to the client.
//
// One host serves the whole table, one row after the other. Each row states what the client gets,
// what the server workload received, the injection counter where the row concerns it, and that
// another client is served right after it. The access events are sent when the host stops (the
// dispatch task would otherwise hold a partial batch for its idle wait), so each row's events are
// checked once the table has run; a row finds its events by the unique path it asked for.

#include <fcntl.h>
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
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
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
constexpr milliseconds kSettleBound{5000};

// The credential the directive injects: distinctive, so that any copy of it anywhere is found.
constexpr std::string_view kCredentialName = "KX_TOKEN";
constexpr std::string_view kSecret = "kx-sekret-9d41f7c2a0e3";

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr std::uint64_t kLargeUpload = 2 * 1024 * 1024;

// ---- Messages as raw bytes ----

// Every field as "name: value", sorted: the head's fields whatever their order.
std::vector<std::string> field_lines(const Fields& fields) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : fields) lines.push_back(name + ": " + value);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A request the server workload received: its head and its body, decoded.
struct ReceivedRequest {
  Head head;
  std::string raw_body;             // the bytes after the head, framing included
  std::optional<std::string> body;  // decoded; none while incomplete
};

ReceivedRequest read_request(std::string_view bytes) {
  ReceivedRequest request;
  auto head = parse_head(bytes);
  if (!head) return request;
  request.head = std::move(*head);
  const auto rest = bytes.substr(request.head.size);
  request.raw_body = std::string(rest);
  if (is_chunked(request.head.fields)) {
    std::size_t used = 0;
    request.body = decode_chunked(rest, used);
  } else if (const auto length = content_length(request.head.fields)) {
    if (rest.size() >= *length) request.body = std::string(rest.substr(0, *length));
  } else {
    request.body = "";
  }
  return request;
}

// The size of the complete request at the front of `bytes`; none while it is incomplete.
std::optional<std::size_t> complete_request_size(std::string_view bytes) {
  const auto head = parse_head(bytes);
  if (!head) return std::nullopt;
  std::size_t used = 0;
  if (!complete_body(*head, bytes.substr(head->size), used)) return std::nullopt;
  return head->size + used;
}

// ---- The server workload ----

// A loopback server workload that records every byte of every connection and answers each
// connection's request as the script for the path it names says. Every connection serves one
// request and is then closed: the engine asks for that with its own `Connection: close`.
class Upstream {
 public:
  enum class Reply {
    kAfterRequest,   // reads the whole request, then sends the bytes
    kAfterHead,      // sends the bytes once the head is in and closes, the body left unread
    kContinueFirst,  // sends 100 Continue after the head, then as kAfterRequest
    kEcho,           // reads the whole request and sends it back as a message/http body
  };
  struct Script {
    Reply reply = Reply::kAfterRequest;
    std::string bytes = std::string(kOk);
  };

  Upstream() : listen_fd_(listen_loopback(port_)) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~Upstream() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (const auto& c : connections_) {
        if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
      }
    }
    for (auto& thread : threads_) thread.join();
    close(listen_fd_);
  }

  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  std::uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  // How requests whose target holds `key` are answered; others get "200 ok".
  void script(std::string key, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[std::move(key)] = std::move(script);
  }

  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  std::uint64_t bytes_received() const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& c : connections_) total += c->bytes.size();
    return total;
  }

  // The bytes of every connection whose request line holds `key`, one after the other.
  std::string received(std::string_view key) const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& c : connections_) {
      if (c->bytes.substr(0, c->bytes.find("\r\n")).find(key) != std::string::npos) {
        all += c->bytes;
      }
    }
    return all;
  }

  bool wait_for_head(std::string_view key, milliseconds bound) const {
    return eventually([&] { return parse_head(received(key)).has_value(); }, bound);
  }

 private:
  struct Connection {
    int fd = -1;
    std::string bytes;
  };

  void accept_loop() {
    for (;;) {
      const int fd = accept_connection(listen_fd_, stopping_);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      auto& connection = connections_.emplace_back(std::make_unique<Connection>());
      connection->fd = fd;
      threads_.emplace_back([this, c = connection.get()] {
        serve(*c);
        std::lock_guard lock(mutex_);
        close(c->fd);
        c->fd = -1;
      });
    }
  }

  // Reads until `enough` holds for what the connection received; false when the peer left first.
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
      if (n <= 0) return false;
      std::lock_guard lock(mutex_);
      c.bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }

  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty() && !stopping_) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
  }

  void serve(Connection& c) {
    const auto have_head = [](std::string_view bytes) { return parse_head(bytes).has_value(); };
    if (!read_until(c, have_head)) return;
    Script script;
    {
      std::lock_guard lock(mutex_);
      const auto line = c.bytes.substr(0, c.bytes.find("\r\n"));
      for (const auto& [key, known] : scripts_) {
        if (line.find(key) != std::string::npos) script = known;
      }
    }
    const auto whole = [](std::string_view bytes) {
      return complete_request_size(bytes).has_value();
    };
    switch (script.reply) {
      case Reply::kAfterHead:
        // Closed with the body unread, as a server that refuses an upload does.
        send_all(c.fd, script.bytes);
        return;
      case Reply::kContinueFirst:
        if (!send_all(c.fd, "HTTP/1.1 100 Continue\r\n\r\n") || !read_until(c, whole)) return;
        send_all(c.fd, script.bytes);
        break;
      case Reply::kAfterRequest:
        if (!read_until(c, whole)) return;
        send_all(c.fd, script.bytes);
        break;
      case Reply::kEcho: {
        if (!read_until(c, whole)) return;
        std::string request;
        {
          std::lock_guard lock(mutex_);
          request = c.bytes;
        }
        send_all(c.fd, "HTTP/1.1 200 OK\r\nContent-Type: message/http\r\nContent-Length: " +
                           std::to_string(request.size()) + "\r\n\r\n" + request);
        break;
      }
    }
    // The end of the answer; whatever else comes is still recorded until the peer leaves.
    shutdown(c.fd, SHUT_WR);
    read_until(c, [](std::string_view) { return false; });
  }

  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// ---- The client ----

// ---- The control plane and the host's metrics ----

// The directive's credential for every GetCredentials call, cached for an hour.
std::optional<controlplane::Answer> the_credential(const controlplane::RecordedCall& call) {
  return credentials_from({{std::string(kCredentialName), std::string(kSecret)}}, call);
}

nlohmann::json injecting_directive(std::uint16_t port) {
  nlohmann::json http = nlohmann::json::object();
  http["headers"] = nlohmann::json::array(
      {{{"action", "replace"}, {"Authorization", "Bearer $" + std::string(kCredentialName)}}});
  nlohmann::json inject = nlohmann::json::object();
  inject["http"] = std::move(http);
  return directive::with_inject(directive_to("127.0.0.1", port, false), inject);
}

// The body of GET /metrics from the host's metrics endpoint.
std::string scrape_metrics(std::uint16_t port) {
  RawClient client(port);
  client.send(
      "GET /metrics HTTP/1.1\r\nHost: metrics\r\nConnection: close\r\n\r\n", [] { return false; },
      Clock::now() + kAnswerBound, kCloseBound);
  client.read_until([&] { return !answers_of(client).empty(); }, Clock::now() + kAnswerBound);
  const auto answers = answers_of(client);
  EXPECT_FALSE(answers.empty()) << "no answer from the metrics endpoint";
  return answers.empty() ? "" : answers.front().body;
}

// The credential injections the metrics count with `outcome`.
std::uint64_t injections(const std::string& metrics, std::string_view outcome) {
  constexpr std::string_view kFamily = "kestro_agent_proxy_credential_injections_total{";
  std::uint64_t total = 0;
  std::istringstream lines(metrics);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kFamily)) continue;
    const auto labels_end = line.find('}');
    if (labels_end == std::string::npos) continue;
    if (line.substr(0, labels_end).find("success=\"" + std::string(outcome) + "\"") ==
        std::string::npos) {
      continue;
    }
    total += std::strtoull(line.c_str() + labels_end + 1, nullptr, 10);
  }
  return total;
}

// ---- The table ----

// One answer the client must receive.
struct Expected {
  int status = 0;
  Fields once{};                      // fields present exactly once, with this value
  std::vector<std::string> absent{};  // field names the answer must not carry
  std::optional<std::string> body{};
  std::function<void(const Answer&)> also{};
};

// What the client does, in order.
struct Step {
  enum class Kind {
    kSend,               // sends `bytes` (stopping once every answer has come)
    kAwaitUpstreamHead,  // waits until the server workload holds the row's request head
    kAwaitAnswers,       // waits until `answers` answers have come
  };
  Kind kind = Kind::kSend;
  std::string bytes{};
  std::size_t answers = 0;
};

struct Row {
  std::string name;
  std::vector<Step> client;
  Upstream::Script upstream{};
  std::vector<Expected> answers;
  bool host_closes = false;  // the host ends the connection after the answers

  // What the server workload received. When `forwarded` is false, nothing at all: no connection
  // and no byte, at this server workload and at the other one.
  bool forwarded = true;
  std::string request_line{};                        // exact; empty: not checked
  std::optional<std::vector<std::string>> fields{};  // exactly these "name: value" lines
  std::vector<std::string> has_fields{};             // at least these
  std::optional<std::string> body{};                 // decoded, exact
  std::optional<std::string> raw_body{};             // as it came after the head, exact
  std::function<void(const ReceivedRequest&)> upstream_also{};
  bool other_untouched = false;  // the server workload that only the client's Host names

  // Events and counters.
  std::optional<std::string> event_result{};  // the request event's outcome
  std::optional<int> event_status{};          // the response event's status
  bool not_injected = false;                  // no event of the row says the request was changed
  std::optional<std::uint64_t> injections{};  // successful injections the row adds
};

Step send(std::string bytes) { return {Step::Kind::kSend, std::move(bytes), 0}; }
Step await_upstream_head() { return {Step::Kind::kAwaitUpstreamHead, "", 0}; }
Step await_answers(std::size_t n) { return {Step::Kind::kAwaitAnswers, "", n}; }

// The path every request of a row names, unique to the row.
std::string row_path(const std::string& name) { return "/ix/" + name + "/"; }

// The fields the engine writes on every forwarded request: the target's Host, the injected
// credential and its own Connection.
std::vector<std::string> engine_fields(const std::string& authority,
                                       std::vector<std::string> more = {}) {
  std::vector<std::string> lines = {
      "host: " + authority, "authorization: Bearer " + std::string(kSecret), "connection: close"};
  lines.insert(lines.end(), more.begin(), more.end());
  std::sort(lines.begin(), lines.end());
  return lines;
}

void allow_without_trace(const Answer& answer) {
  const auto allow = values_of(answer.fields, "allow");
  ASSERT_EQ(allow.size(), 1u) << "the answer has no single Allow field";
  const auto methods = list_members(allow.front());
  EXPECT_FALSE(methods.empty()) << "Allow lists no method";
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "trace"), 0) << allow.front();
}

void has_allow(const Answer& answer) {
  const auto allow = values_of(answer.fields, "allow");
  ASSERT_EQ(allow.size(), 1u) << "the answer has no single Allow field";
  EXPECT_FALSE(list_members(allow.front()).empty()) << "Allow lists no method";
}

const Expected kBadRequest{.status = 400};
const Expected kGatewayTimeout{.status = 504};

std::vector<Row> intermediary_rows(const std::string& up, const std::string& other) {
  std::vector<Row> rows;
  const std::string host = "Host: " + up + "\r\n";
  // The request line for `method` to the row's path (plus `rest`) in absolute form.
  const auto line = [&](const std::string& method, const std::string& name,
                        const std::string& rest = "", const std::string& version = "HTTP/1.1") {
    return method + " http://" + up + row_path(name) + rest + " " + version + "\r\n";
  };
  // The request line the server workload must receive for it.
  const auto forwarded_line = [](const std::string& method, const std::string& name,
                                 const std::string& rest = "") {
    return method + " " + row_path(name) + rest + " HTTP/1.1";
  };
  const auto ok = [] { return Expected{.status = 200, .body = "ok"}; };

  // A GET with `fields`, forwarded with exactly the engine's fields plus `kept`.
  const auto plain_get = [&](std::string name, std::string fields, bool closes,
                             std::vector<std::string> kept = {}) {
    Row row;
    row.name = name;
    row.client = {send(line("GET", name) + host + fields + "\r\n")};
    row.answers = {ok()};
    row.host_closes = closes;
    row.request_line = forwarded_line("GET", name);
    row.fields = engine_fields(up, std::move(kept));
    row.body = "";
    row.event_result = "Modified";
    row.injections = 1;
    return row;
  };
  // A POST of "hello" framed by `framing` (which closes the connection), which the server workload
  // must receive as "hello" with exactly the engine's fields plus `kept`.
  const auto post_hello = [&](std::string name, std::string framing, std::string body,
                              std::vector<std::string> kept) {
    Row row;
    row.name = name;
    row.client = {send(line("POST", name) + host + framing + "\r\n" + body)};
    row.answers = {ok()};
    row.host_closes = true;
    row.request_line = forwarded_line("POST", name);
    row.fields = engine_fields(up, std::move(kept));
    row.body = "hello";
    if (body == "hello") row.raw_body = "hello";
    row.event_result = "Modified";
    return row;
  };
  // A request the engine must refuse with 400 before anything reaches a server workload.
  const auto refused = [&](std::string name, std::string request) {
    Row row;
    row.name = std::move(name);
    row.client = {send(std::move(request))};
    row.answers = {kBadRequest};
    row.host_closes = true;
    row.forwarded = false;
    row.not_injected = true;
    row.injections = 0;
    return row;
  };
  // A GET whose answer the server workload scripts as `response`.
  const auto answered_with = [&](std::string name, std::string response, Expected expected) {
    Row row;
    row.name = name;
    row.client = {send(line("GET", name) + host + "Connection: close\r\n\r\n")};
    row.upstream = {Upstream::Reply::kAfterRequest, std::move(response)};
    row.answers = {std::move(expected)};
    row.host_closes = true;
    row.request_line = forwarded_line("GET", name);
    row.event_result = "Modified";
    return row;
  };
  // A GET whose target carries `rest` after the row's path, to arrive byte for byte.
  const auto target_kept = [&](std::string name, std::string rest) {
    Row row = plain_get(name, "Connection: close\r\n", true);
    row.client = {send(line("GET", name, rest) + host + "Connection: close\r\n\r\n")};
    row.request_line = forwarded_line("GET", name, rest);
    row.injections.reset();
    return row;
  };

  // TRACE is answered by the engine and never carries the credential anywhere: the server
  // workload would echo it back.
  for (const auto& [name, fields] : std::vector<std::pair<std::string, std::string>>{
           {"TraceMaxForwardsZero", "Max-Forwards: 0\r\n"},
           {"TraceWithoutMaxForwards", ""},
           {"TraceMaxForwardsFive", "Max-Forwards: 5\r\nAuthorization: Basic Y2xpZW50\r\n"}}) {
    Row row;
    row.name = name;
    row.client = {send(line("TRACE", name) + host + fields + "Connection: close\r\n\r\n")};
    row.upstream = {Upstream::Reply::kEcho, ""};
    row.answers = {{.status = 405, .also = allow_without_trace}};
    row.host_closes = true;
    row.forwarded = false;
    row.not_injected = true;
    row.injections = 0;
    rows.push_back(std::move(row));
  }
  {
    // The connection lives on after the engine's own answer.
    Row row = plain_get("TraceThenGetOnOneConnection", "Connection: close\r\n", true);
    row.client = {send(line("TRACE", row.name, "trace") + host + "Max-Forwards: 0\r\n\r\n" +
                       line("GET", row.name) + host + "Connection: close\r\n\r\n")};
    row.answers = {{.status = 405, .also = allow_without_trace}, ok()};
    row.upstream_also = [](const ReceivedRequest& request) {
      EXPECT_FALSE(request.head.start_line.starts_with("TRACE"));
    };
    row.body = "";
    rows.push_back(std::move(row));
  }

  // OPTIONS at its last hop is answered by the engine; before it, forwarded one hop closer.
  {
    Row row;
    row.name = "OptionsMaxForwardsZero";
    row.client = {
        send(line("OPTIONS", row.name) + host + "Max-Forwards: 0\r\nConnection: close\r\n\r\n")};
    row.upstream = {Upstream::Reply::kEcho, ""};
    row.answers = {{.status = 200, .also = has_allow}};
    row.host_closes = true;
    row.forwarded = false;
    row.not_injected = true;
    row.injections = 0;
    rows.push_back(std::move(row));
  }
  for (const auto& [name, received, sent] : std::vector<std::tuple<std::string, int, int>>{
           {"OptionsMaxForwardsThree", 3, 2}, {"OptionsMaxForwardsOne", 1, 0}}) {
    Row row;
    row.name = name;
    row.client = {send(line("OPTIONS", name) + host + "Max-Forwards: " + std::to_string(received) +
                       "\r\nConnection: close\r\n\r\n")};
    row.upstream = {Upstream::Reply::kAfterRequest,
                    "HTTP/1.1 200 OK\r\nAllow: GET, OPTIONS\r\nContent-Length: 7\r\n\r\noptions"};
    row.answers = {{.status = 200, .once = {{"allow", "GET, OPTIONS"}}, .body = "options"}};
    row.host_closes = true;
    row.request_line = forwarded_line("OPTIONS", name);
    row.fields = engine_fields(up, {"max-forwards: " + std::to_string(sent)});
    row.event_result = "Modified";
    row.event_status = 200;
    rows.push_back(std::move(row));
  }

  // The fields a request's Connection names go at receipt; the engine writes its own Connection.
  {
    Row row =
        plain_get("ConnectionNamesAuthorization",
                  "Authorization: Basic Y2xpZW50\r\nConnection: Authorization, close\r\n", true);
    row.event_status = 200;
    rows.push_back(std::move(row));
  }
  rows.push_back(post_hello("ConnectionNamesContentLength",
                            "Content-Length: 5\r\nConnection: Content-Length, close\r\n", "hello",
                            {"content-length: 5"}));
  {
    Row row = post_hello("ConnectionNamesTransferEncoding",
                         "Transfer-Encoding: chunked\r\nConnection: Transfer-Encoding, close\r\n",
                         "5\r\nhello\r\n0\r\n\r\n", {"transfer-encoding: chunked"});
    rows.push_back(std::move(row));
  }
  rows.push_back(plain_get("ConnectionNamesXFoo", "Connection: X-Foo\r\nX-Foo: bar\r\n", false));
  rows.push_back(plain_get("ConnectionNamesHost", "Connection: Host, close\r\n", true));
  rows.push_back(plain_get("HopByHopFieldsFromTheClient",
                           "Keep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\n"
                           "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                           "TE: trailers\r\nUpgrade: websocket\r\nConnection: close\r\n",
                           true));
  rows.push_back(
      plain_get("ConnectionInUpperCase", "CONNECTION: keep-alive, X-Foo\r\nx-foo: 1\r\n", false));
  rows.push_back(plain_get("ConnectionListWithWhitespace",
                           "Connection: close ,\t X-Bar ,, \r\nX-Bar: 1\r\nX-Kept: 2\r\n", true,
                           {"x-kept: 2"}));
  rows.push_back(plain_get("TwoConnectionLines",
                           "Connection: X-A\r\nX-A: 1\r\nConnection: X-B, close\r\nX-B: 2\r\n",
                           true));

  // Host: one, and the target's when the target names an authority.
  {
    Row row = refused("TwoHostFields",
                      line("GET", "TwoHostFields") + host + "Host: " + other + "\r\n\r\n");
    row.other_untouched = true;
    rows.push_back(std::move(row));
  }
  rows.push_back(
      refused("TwoEqualHostFields", line("GET", "TwoEqualHostFields") + host + host + "\r\n"));
  {
    Row row = plain_get("HostOtherThanTheTarget", "Connection: close\r\n", true);
    row.client = {send(line("GET", row.name) + "Host: " + other + "\r\nConnection: close\r\n\r\n")};
    row.other_untouched = true;
    row.event_status = 200;
    rows.push_back(std::move(row));
  }

  // Framing is written anew: one valid Content-Length, or the engine's own chunking.
  // A GET's Max-Forwards is no concern of the engine's.
  rows.push_back(plain_get("GetKeepsMaxForwardsZero", "Max-Forwards: 0\r\nConnection: close\r\n",
                           true, {"max-forwards: 0"}));
  rows.push_back(post_hello("ContentLengthListOfEqualValues",
                            "Content-Length: 5, 5\r\nConnection: close\r\n", "hello",
                            {"content-length: 5"}));
  rows.push_back(post_hello("ContentLengthListWithoutSpace",
                            "Content-Length: 5,5\r\nConnection: close\r\n", "hello",
                            {"content-length: 5"}));
  rows.push_back(post_hello("TwoEqualContentLengthLines",
                            "Content-Length: 5\r\nContent-Length: 5\r\nConnection: close\r\n",
                            "hello", {"content-length: 5"}));
  {
    Row row = post_hello("TransferEncodingWithLeadingComma",
                         "Transfer-Encoding: ,chunked\r\nConnection: close\r\n",
                         "5\r\nhello\r\n0\r\n\r\n", {"transfer-encoding: chunked"});
    rows.push_back(std::move(row));
  }
  rows.push_back(
      refused("ContentLengthPastInt64", line("POST", "ContentLengthPastInt64") + host +
                                            "Content-Length: 9223372036854775808\r\n\r\nhello"));
  rows.push_back(refused("NoHostField", line("GET", "NoHostField") + "Connection: close\r\n\r\n"));
  rows.push_back(refused("ContentLengthListOfDifferentValues",
                         line("POST", "ContentLengthListOfDifferentValues") + host +
                             "Content-Length: 5, 6\r\n\r\nhello!"));

  // The response side: hop-by-hop fields dropped, framing written anew, heads the engine accepts
  // and answers it replaces with its own 504.
  rows.push_back(answered_with(
      "ResponseHopByHopFields",
      "HTTP/1.1 200 OK\r\nConnection: X-Secret\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\n"
      "Upgrade: h2c\r\nProxy-Connection: keep-alive\r\nX-Kept: k\r\nContent-Length: 2\r\n\r\nok",
      {.status = 200,
       .once = {{"x-kept", "k"}},
       .absent = {"x-secret", "keep-alive", "upgrade"},
       .body = "ok"}));
  rows.push_back(answered_with(
      "ResponseContentLengthList", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello",
      {.status = 200, .once = {{"content-length", "5"}}, .body = "hello"}));
  rows.push_back(
      answered_with("ResponseTwoContentLengthLines",
                    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
                    {.status = 200, .once = {{"content-length", "5"}}, .body = "hello"}));
  rows.push_back(answered_with("ResponseContentLengthListOfDifferentValues",
                               "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello!",
                               kGatewayTimeout));
  rows.push_back(answered_with(
      "ChunkedResponseToAnHttp10Client",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
      {.status = 200, .absent = {"transfer-encoding", "content-length"}, .body = "hello world"}));
  // Whatever version the engine forwards it in: this row is about the answer.
  rows.back().client = {send(line("GET", rows.back().name, "", "HTTP/1.0") + host + "\r\n")};
  rows.back().request_line.clear();
  rows.push_back(answered_with("NoContentWithContentLength",
                               "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
                               {.status = 204, .absent = {"content-length"}}));
  rows.push_back(answered_with("StatusLineWithoutReason",
                               "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", ok()));
  rows.push_back(answered_with("StatusLineWithEmptyReason",
                               "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", ok()));
  rows.push_back(answered_with("MalformedFirstChunk",
                               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                               kGatewayTimeout));
  rows.push_back(answered_with(
      "UnsolicitedSwitchingProtocols",
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
      kGatewayTimeout));
  rows.push_back(
      answered_with("ResponseChunkedAndContentLength",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
                    "5\r\nhello\r\n0\r\n\r\n",
                    kGatewayTimeout));

  // Request targets with the visible bytes real APIs use go on as they came.
  rows.push_back(target_kept("QueryBrackets", "?filter[status]=open"));
  rows.push_back(target_kept("QueryPipe", "?fields=a|b"));
  rows.push_back(target_kept("QueryBraces", "?q={x}"));
  rows.push_back(target_kept("QueryCaret", "?x=a^b"));
  rows.push_back(target_kept("QueryMixed", "?a=%2F%7B&b=<c>&d=\"e\"&f=`g`&h=\\i"));
  rows.push_back(target_kept("PathUnwise", "a|b/{c}^d[e]?x=1"));

  // Early answers: a refusal before the body, and Expect: 100-continue left to the server.
  {
    Row row;
    row.name = "EarlyRefusalOfALargeUpload";
    row.client = {send(line("POST", row.name) + host +
                       "Content-Length: " + std::to_string(kLargeUpload) +
                       "\r\nConnection: close\r\n\r\n" + std::string(kLargeUpload, 'u'))};
    row.upstream = {Upstream::Reply::kAfterHead,
                    "HTTP/1.1 413 Content Too Large\r\nContent-Length: 8\r\nConnection: close\r\n"
                    "\r\ntoo much"};
    row.answers = {{.status = 413, .body = "too much"}};
    row.request_line = forwarded_line("POST", row.name);
    row.has_fields = {"host: " + up, "authorization: Bearer " + std::string(kSecret),
                      "content-length: " + std::to_string(kLargeUpload)};
    row.event_result = "Modified";
    row.event_status = 413;
    rows.push_back(std::move(row));
  }
  {
    Row row;
    row.name = "ExpectContinueFromTheServer";
    const std::string head = line("POST", row.name) + host +
                             "Expect: 100-continue\r\nContent-Length: 5\r\n"
                             "Connection: close\r\n\r\n";
    // The head reaches the server before the client has sent a byte of the body, and the one
    // interim answer is the server's.
    row.client = {send(head), await_upstream_head(), await_answers(1), send("hello")};
    row.upstream = {Upstream::Reply::kContinueFirst,
                    "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"};
    row.answers = {{.status = 100}, {.status = 200, .body = "done"}};
    row.host_closes = true;
    row.request_line = forwarded_line("POST", row.name);
    row.fields = engine_fields(up, {"expect: 100-continue", "content-length: 5"});
    row.body = "hello";
    row.event_result = "Modified";
    row.event_status = 200;
    row.injections = 1;
    rows.push_back(std::move(row));
  }
  for (const auto& [name, response, status, body] :
       std::vector<std::tuple<std::string, std::string, int, std::string>>{
           {"ExpectContinueRefusedWith417",
            "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            417, ""},
           {"ExpectContinueRefusedWith401",
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno", 401,
            "no"}}) {
    Row row;
    row.name = name;
    // The client never sends the body.
    row.client = {send(line("PUT", name) + host +
                       "Expect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n")};
    row.upstream = {Upstream::Reply::kAfterHead, response};
    row.answers = {{.status = status, .body = body}};
    row.request_line = forwarded_line("PUT", name);
    row.fields = engine_fields(up, {"expect: 100-continue", "content-length: 5"});
    row.raw_body = "";
    row.event_result = "Modified";
    row.event_status = status;
    rows.push_back(std::move(row));
  }
  return rows;
}

// What the client saw of a row, kept for the checks after the table.
struct Seen {
  std::vector<Answer> answers;
  std::string received;
};

void check_answer(const Answer& answer, const Expected& expected, std::size_t index) {
  SCOPED_TRACE("answer " + std::to_string(index) + ": " + answer.status_line);
  EXPECT_EQ(answer.status, expected.status);
  for (const auto& [name, value] : expected.once) {
    EXPECT_EQ(values_of(answer.fields, name), std::vector<std::string>{value}) << name;
  }
  for (const auto& name : expected.absent) {
    EXPECT_TRUE(values_of(answer.fields, name).empty()) << name << " reached the client";
  }
  if (expected.body) {
    EXPECT_EQ(answer.body, *expected.body);
  }
  if (expected.also) expected.also(answer);
  // Whatever the row: no hop-by-hop field of the server's, and a Connection of the engine's own.
  for (const std::string name : {"keep-alive", "proxy-connection", "te"}) {
    EXPECT_TRUE(values_of(answer.fields, name).empty()) << name << " reached the client";
  }
  EXPECT_LE(values_of(answer.fields, "content-length").size(), 1u);
  EXPECT_FALSE(!values_of(answer.fields, "content-length").empty() &&
               !values_of(answer.fields, "transfer-encoding").empty())
      << "both Content-Length and Transfer-Encoding";
  if (answer.status != 101) {
    for (const auto& value : values_of(answer.fields, "connection")) {
      for (const auto& token : list_members(value)) {
        EXPECT_TRUE(token == "close" || token == "keep-alive") << "Connection: " << value;
      }
    }
  }
}

void check_upstream(const Row& row, const Upstream& upstream) {
  const std::string bytes = upstream.received(row_path(row.name));
  ASSERT_FALSE(bytes.empty()) << "the server workload received nothing of the row";
  const auto request = read_request(bytes);
  SCOPED_TRACE("the server workload received:\n" + bytes.substr(0, 1024));
  if (!row.request_line.empty()) {
    EXPECT_EQ(request.head.start_line, row.request_line);
  }
  const auto lines = field_lines(request.head.fields);
  if (row.fields) {
    EXPECT_EQ(lines, *row.fields);
  }
  for (const auto& wanted : row.has_fields) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), wanted), 1) << wanted;
  }
  if (row.body) {
    EXPECT_EQ(request.body, *row.body);
    // One whole request and nothing after it.
    EXPECT_EQ(complete_request_size(bytes), bytes.size()) << "bytes beyond the forwarded request";
  }
  if (row.raw_body) {
    EXPECT_EQ(request.raw_body, *row.raw_body);
  }
  if (row.upstream_also) row.upstream_also(request);
  // Whatever the row: one Host and one credential, the injected one, and no field for this hop.
  EXPECT_EQ(values_of(request.head.fields, "authorization"),
            std::vector<std::string>{"Bearer " + std::string(kSecret)});
  EXPECT_EQ(values_of(request.head.fields, "host").size(), 1u);
  for (const std::string name :
       {"keep-alive", "proxy-connection", "proxy-authorization", "te", "upgrade"}) {
    EXPECT_TRUE(values_of(request.head.fields, name).empty()) << name << " was forwarded";
  }
  for (const auto& value : values_of(request.head.fields, "connection")) {
    for (const auto& token : list_members(value)) {
      EXPECT_TRUE(token == "close" || token == "keep-alive") << "Connection: " << value;
    }
  }
}

// Runs the row's client, checks the answers and what the server workloads received.
Seen run_row(const Row& row, std::uint16_t proxy_port, const Upstream& upstream,
             const Upstream& other) {
  const auto connections_before = upstream.connections();
  const auto bytes_before = upstream.bytes_received();
  const auto other_before = other.bytes_received() + other.connections();

  RawClient client(proxy_port);
  const auto until = Clock::now() + kAnswerBound;
  const auto all_answered = [&] { return answers_of(client).size() >= row.answers.size(); };
  for (const auto& step : row.client) {
    switch (step.kind) {
      case Step::Kind::kSend:
        client.send(step.bytes, all_answered, until, kCloseBound);
        break;
      case Step::Kind::kAwaitUpstreamHead:
        EXPECT_TRUE(upstream.wait_for_head(row_path(row.name), kAnswerBound))
            << "the request head did not reach the server workload before the body";
        break;
      case Step::Kind::kAwaitAnswers:
        client.read_until([&] { return answers_of(client).size() >= step.answers; }, until);
        EXPECT_GE(answers_of(client).size(), step.answers)
            << "received: " << client.received().substr(0, 512);
        break;
    }
  }
  client.read_until(all_answered, until);
  if (row.host_closes) client.read_until([] { return false; }, Clock::now() + kCloseBound);

  Seen seen{answers_of(client), client.received()};
  EXPECT_EQ(seen.answers.size(), row.answers.size())
      << "received: " << seen.received.substr(0, 512);
  for (std::size_t i = 0; i < std::min(seen.answers.size(), row.answers.size()); ++i) {
    check_answer(seen.answers[i], row.answers[i], i);
  }
  if (row.host_closes) {
    EXPECT_TRUE(client.closed()) << "the host kept the connection open";
  }
  EXPECT_EQ(seen.received.find(kSecret), std::string::npos) << "the credential reached the client";

  if (row.forwarded) {
    check_upstream(row, upstream);
  } else {
    EXPECT_EQ(upstream.connections(), connections_before) << "the engine connected to the server";
    EXPECT_EQ(upstream.bytes_received(), bytes_before) << upstream.received(row_path(row.name));
  }
  if (row.other_untouched || !row.forwarded) {
    EXPECT_EQ(other.bytes_received() + other.connections(), other_before)
        << "the server workload named only by Host was reached";
  }
  return seen;
}

// The whole number at `pointer` in `event`; -1 when there is none.
std::int64_t number_at(const nlohmann::json& event, const std::string& pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (!event.contains(at) || !event[at].is_number_integer()) return -1;
  return event[at].get<std::int64_t>();
}

void check_events(const Row& row, const std::vector<nlohmann::json>& events, std::uint16_t up_port,
                  std::uint16_t other_port) {
  const auto mine = connection_events(events, row_path(row.name));
  std::string text;
  for (const auto& event : mine) text += event.dump() + "\n";
  SCOPED_TRACE("the row's events:\n" + text);
  EXPECT_EQ(text.find(kSecret), std::string::npos) << "the credential is in an event";
  if (row.not_injected) {
    EXPECT_EQ(text.find("\"Modified\""), std::string::npos)
        << "an event says the request was changed";
  }
  if (row.other_untouched) {
    EXPECT_EQ(text.find("127.0.0.1:" + std::to_string(other_port)), std::string::npos)
        << "an event names the server workload the request never reached";
  }
  if (!row.event_result && !row.event_status) return;
  std::vector<nlohmann::json> requests;
  std::vector<nlohmann::json> responses;
  for (const auto& event : mine) {
    const auto type = text_at(event, "/meta/eventType");
    if (type == "http.request") requests.push_back(event);
    if (type == "http.response") responses.push_back(event);
  }
  const std::string uri_start = "http://127.0.0.1:" + std::to_string(up_port) + row_path(row.name);
  ASSERT_EQ(requests.size(), 1u) << "the row has no single request event";
  const auto& request = requests.front();
  EXPECT_TRUE(text_at(request, "/application/http/uri").starts_with(uri_start)) << uri_start;
  EXPECT_EQ(text_at(request, "/network/serverWorkloadHost"), "127.0.0.1");
  if (row.event_result) {
    EXPECT_EQ(text_at(request, "/outcome/result"), *row.event_result);
  }
  if (row.event_status) {
    ASSERT_EQ(responses.size(), 1u) << "the row has no single response event";
    const auto& response = responses.front();
    EXPECT_EQ(number_at(response, "/application/http/httpResponseCode"), *row.event_status);
    EXPECT_EQ(number_at(response, "/network/serverWorkloadPort"), up_port);
  }
}

// The failures recorded in the current test from part `from` on, one line each.
std::vector<std::string> failures_since(int from) {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  std::vector<std::string> lines;
  for (int i = from; i < result->total_part_count(); ++i) {
    const auto& part = result->GetTestPartResult(i);
    if (!part.failed()) continue;
    std::string message = part.message();
    for (auto& c : message) {
      if (c == '\n') c = ' ';
    }
    lines.push_back(message.substr(0, 300));
  }
  return lines;
}

int part_count() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

TEST(IntermediaryTest, EveryRowAsTheRulesForAnIntermediarySay) {
  const auto dir = temp_dir();
  TestCa ca;
  const auto roots = dir / "ca.pem";
  write_text(roots, ca.certificate_pem());
  Upstream upstream;
  Upstream other;
  const std::string up = upstream.authority();
  auto control_plane =
      directive_control_plane(ca, injecting_directive(upstream.port()), the_credential);
  auto arguments = control_plane_host_arguments(*control_plane);
  arguments.insert(arguments.end(), {"--server-roots", roots.string(), "--metrics", "127.0.0.1:0"});
  HostProcess host(arguments, dir, {"SSL_CERT_FILE=" + roots.string()});
  const auto metrics_address = host.next_address("metrics on ");
  ASSERT_TRUE(metrics_address.has_value()) << host.standard_error();
  const auto metrics_port = static_cast<std::uint16_t>(
      std::stoul(metrics_address->substr(metrics_address->rfind(':') + 1)));
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  // The directive and the credential are cached before the rows run.
  expect_another_client_served(proxy_port, up, "/warm-up");
  const auto descriptors_before = open_descriptors(host.pid());

  const auto rows = intermediary_rows(up, other.authority());
  for (const auto& row : rows) upstream.script(row_path(row.name), row.upstream);
  std::map<std::string, std::vector<std::string>> failures;
  const auto started = Clock::now();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int parts = part_count();
    const auto metrics = scrape_metrics(metrics_port);
    run_row(row, proxy_port, upstream, other);
    if (row.injections) {
      const auto after = scrape_metrics(metrics_port);
      EXPECT_EQ(injections(after, "success") - injections(metrics, "success"), *row.injections)
          << "successful credential injections";
      EXPECT_EQ(injections(after, "failure"), injections(metrics, "failure"))
          << "failed credential injections";
    }
    expect_another_client_served(proxy_port, up, "/beside/" + row.name);
    failures[row.name] = failures_since(parts);
  }
  const auto table_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();

  // The host gives back the descriptors of every row.
  EXPECT_TRUE(eventually(
      [&] { return host.has_ended() || open_descriptors(host.pid()) <= descriptors_before + 2; },
      kSettleBound))
      << descriptors_before << " -> " << open_descriptors(host.pid());
  ASSERT_FALSE(host.has_ended()) << "the host ended with status " << host.wait() << "\n"
                                 << notable_log(host);

  // A stop has every queued event sent.
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << notable_log(host);
  const auto events = reported_events(*control_plane);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " (events)");
    const int parts = part_count();
    check_events(row, events, upstream.port(), other.port());
    const auto more = failures_since(parts);
    failures[row.name].insert(failures[row.name].end(), more.begin(), more.end());
  }
  EXPECT_EQ(host.standard_error().find(kSecret), std::string::npos) << "the credential is logged";

  std::size_t failed = 0;
  for (const auto& row : rows) {
    const auto& lines = failures[row.name];
    if (!lines.empty()) ++failed;
    std::cout << "[intermediary] " << row.name << ": "
              << (lines.empty() ? std::string("pass")
                                : "FAIL (" + std::to_string(lines.size()) + ") " + lines.front())
              << "\n";
  }
  std::cout << "[intermediary] " << rows.size() - failed << " of " << rows.size()
            << " rows pass; the table took " << table_ms << " ms\n";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
