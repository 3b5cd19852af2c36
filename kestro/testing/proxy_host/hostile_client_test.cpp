// Hostile client workloads against the real kestro_proxy_host program: heads the engine cannot
// read, floods that never end, bodies whose framing breaks, requests that try to smuggle a second
// one past the proxy, clients that stall or vanish, a request that loops back to the proxy. Every
// row states what the client gets, then shows that the same host still serves a plain request
// from another client and that its memory stayed within the row's bound. Clients are raw sockets;
// the server workload is a raw loopback server that records every byte it receives.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"

namespace kestro::testing::proxy_host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
// Large enough that a flood costs few system calls, small enough that the host can stop it early.
constexpr std::size_t kFloodPiece = 64 * kKiB;
// Only bounds on how long a broken host may keep a row waiting; no outcome depends on them.
constexpr auto kExchangeBound = std::chrono::seconds(15);
constexpr auto kOutcomeBound = std::chrono::seconds(5);
// The host's descriptors: low enough that a request looping through the host runs out quickly
// instead of taking the machine's descriptors with it, far above what any row needs.
constexpr rlim_t kHostDescriptors = 512;

constexpr std::string_view kItself = "Agent Proxy not allowed to connect to itself.";

long since_ms(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// The server workload: it answers "200 ok" to every request without a body and reads every
// request with a body to its end without answering, so that whatever the proxy lets through is
// counted and kept (the first MiB of each connection) and a request left half-sent stays open
// until the proxy closes it.
class WorkloadServer {
 public:
  WorkloadServer() : listen_fd_(listen_loopback(port_)) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~WorkloadServer() {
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

  WorkloadServer(const WorkloadServer&) = delete;
  WorkloadServer& operator=(const WorkloadServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  std::uint64_t bytes_received() const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& c : connections_) total += c->bytes;
    return total;
  }

  // Every request head received, in order of arrival per connection, names in lower case.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> all;
    for (const auto& c : connections_) all.insert(all.end(), c->heads.begin(), c->heads.end());
    return all;
  }

  bool kept_bytes_contain(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(connections_.begin(), connections_.end(),
                       [&](const auto& c) { return c->kept.find(text) != std::string::npos; });
  }

  // Connections whose request with a body the proxy has not ended.
  std::size_t unfinished_open() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [](const auto& c) { return c->draining && !c->closed; }));
  }

  bool wait_for_bytes(std::uint64_t at_least, Clock::duration bound) const {
    const auto deadline = Clock::now() + bound;
    while (bytes_received() < at_least) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

 private:
  struct Connection {
    int fd = -1;
    std::uint64_t bytes = 0;
    std::string kept;
    std::vector<std::string> heads;
    bool draining = false;
    bool closed = false;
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

  void serve(Connection& c) {
    std::vector<char> buffer(kFloodPiece);
    std::string pending;
    bool draining = false;
    for (;;) {
      const ssize_t n = recv(c.fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        c.closed = true;
        return;
      }
      const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        c.bytes += got.size();
        if (c.kept.size() < kMiB) c.kept.append(got.substr(0, kMiB - c.kept.size()));
      }
      if (draining) continue;
      pending.append(got);
      for (;;) {
        const auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) break;
        const std::string head = lower(pending.substr(0, end + 4));
        pending.erase(0, end + 4);
        draining = has_body(head);
        {
          std::lock_guard lock(mutex_);
          c.heads.push_back(head);
          c.draining = draining;
        }
        if (draining) break;
        static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (send(c.fd, kOk.data(), kOk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kOk.size())) {
          break;
        }
      }
    }
  }

  static bool has_body(const std::string& head) {
    if (head.find("\r\ntransfer-encoding:") != std::string::npos) return true;
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return false;
    const auto value = head.substr(at + 17, head.find("\r\n", at + 2) - at - 17);
    return value.find_first_not_of(" \t0") != std::string::npos;
  }

  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// What a client sends: `head`, then `flood_bytes` of `flood_unit` repeated (in large writes, or
// one byte per `drip` when set), then `tail`. {S} stands for the server workload's authority and
// {P} for the proxy's port. Afterwards the client either waits for the host to end the connection,
// or, with `abort_after`, closes it itself once the server workload has received `abort_after`
// bytes; with `pause` it waits that long and sends `after_pause`.
struct Script {
  std::string head{};
  std::string flood_unit{};
  std::uint64_t flood_bytes = 0;
  milliseconds drip{0};
  std::string tail{};
  std::optional<std::uint64_t> abort_after{};
  milliseconds pause{0};
  std::string after_pause{};
};

// What the client saw.
struct Exchange {
  std::string received;
  std::uint64_t sent = 0;
  // The host ended the connection (end of stream or reset), this long after the connect.
  std::optional<milliseconds> closed_after;
  bool closed_in_pause = false;
};

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [token, value] : values) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), value);
      at += value.size();
    }
  }
  return text;
}

// A raw client under the exchange's one deadline.
class HostileClient {
 public:
  explicit HostileClient(std::uint16_t port)
      : client_(port), deadline_(Clock::now() + kExchangeBound) {}

  bool closed() const { return client_.closed(); }
  // Sends all of `bytes` unless the host ends the connection first.
  void send_all(std::string_view bytes) {
    client_.send(
        bytes, [] { return false; }, deadline_, kOutcomeBound);
  }
  // Reads until the host ends the connection or `until` passes.
  void read_until_closed(Clock::time_point until) {
    client_.read_until([] { return false; }, until);
  }
  void abort() { client_.abort(); }
  void set_closed_in_pause(bool closed) { closed_in_pause_ = closed; }

  Exchange exchange() const {
    return {client_.received(), client_.sent(), client_.closed_after(), closed_in_pause_};
  }
  Clock::time_point deadline() const { return deadline_; }

 private:
  RawClient client_;
  Clock::time_point deadline_;
  bool closed_in_pause_ = false;
};

Exchange play(const Script& script, std::uint16_t proxy_port, const WorkloadServer& server,
              std::uint64_t server_bytes_before) {
  const std::map<std::string, std::string> ports = {{"{S}", server.authority()},
                                                    {"{P}", std::to_string(proxy_port)}};
  HostileClient client(proxy_port);
  client.send_all(fill(script.head, ports));
  if (script.flood_bytes > 0 && script.drip.count() > 0) {
    for (std::uint64_t i = 0; i < script.flood_bytes && !client.closed(); ++i) {
      client.send_all(std::string_view(script.flood_unit).substr(i % script.flood_unit.size(), 1));
      client.read_until_closed(std::min(Clock::now() + script.drip, client.deadline()));
    }
  } else if (script.flood_bytes > 0) {
    std::string piece;
    while (piece.size() < kFloodPiece) piece += script.flood_unit;
    piece.resize(std::max(kFloodPiece / script.flood_unit.size(), std::size_t{1}) *
                 script.flood_unit.size());
    for (std::uint64_t left = script.flood_bytes; left > 0 && !client.closed();) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      client.send_all(std::string_view(piece).substr(0, n));
      left -= n;
      if (Clock::now() >= client.deadline()) break;
    }
  }
  client.send_all(fill(script.tail, ports));
  if (script.abort_after) {
    server.wait_for_bytes(server_bytes_before + *script.abort_after, kOutcomeBound);
    Exchange seen = client.exchange();
    client.abort();
    return seen;
  }
  if (script.pause.count() > 0) {
    client.read_until_closed(Clock::now() + script.pause);
    client.set_closed_in_pause(client.closed());
    client.send_all(fill(script.after_pause, ports));
  }
  client.read_until_closed(client.deadline());
  return client.exchange();
}

// An HTTP/1.1 response read from raw bytes: its status line, header fields (names in lower case)
// and body.
struct Response {
  std::string status_line;
  std::map<std::string, std::string> fields;
  std::string body;
};

// The complete responses at the front of `bytes`; what follows them is left in `rest`.
std::vector<Response> parse_responses(std::string_view bytes, std::string& rest) {
  std::vector<Response> responses;
  for (;;) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    Response response;
    const std::string head(bytes.substr(0, end + 2));
    const auto line_end = head.find("\r\n");
    response.status_line = head.substr(0, line_end);
    for (auto at = line_end + 2; at < head.size();) {
      const auto next = head.find("\r\n", at);
      const auto line = head.substr(at, next - at);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        response.fields[lower(line.substr(0, colon))] = value;
      }
      at = next + 2;
    }
    auto body = bytes.substr(end + 4);
    if (const auto length = response.fields.find("content-length");
        length != response.fields.end()) {
      const auto size = std::stoull(length->second);
      if (body.size() < size) break;
      response.body = body.substr(0, size);
      bytes = body.substr(size);
    } else if (lower(response.fields["transfer-encoding"]) == "chunked") {
      // Decoded only as far as this test's own server workload and the host write chunks.
      bool complete = false;
      while (!complete) {
        const auto size_end = body.find("\r\n");
        if (size_end == std::string_view::npos) break;
        const auto size = std::stoull(std::string(body.substr(0, size_end)), nullptr, 16);
        if (body.size() < size_end + 2 + size + 2) break;
        response.body.append(body.substr(size_end + 2, size));
        body.remove_prefix(size_end + 2 + size + 2);
        complete = size == 0;
      }
      if (!complete) break;
      bytes = body;
    } else {
      response.body = body;
      bytes = {};
    }
    responses.push_back(std::move(response));
  }
  rest = std::string(bytes);
  return responses;
}

// A plain request from a fresh client: the answer's status line and body.
std::pair<std::string, std::string> plain_request(std::uint16_t proxy_port,
                                                  const WorkloadServer& server) {
  HostileClient client(proxy_port);
  client.send_all("GET http://" + server.authority() +
                  "/ok HTTP/1.1\r\nHost: " + server.authority() + "\r\nConnection: close\r\n\r\n");
  client.read_until_closed(client.deadline());
  std::string rest;
  const auto responses = parse_responses(client.exchange().received, rest);
  if (responses.empty()) return {"(no answer: " + client.exchange().received + ")", ""};
  return {responses[0].status_line, responses[0].body};
}

// A real TLS client's first flight, as it would reach the proxy's plain port by mistake.
std::string tls_client_hello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "server.example.test");
  SSL_connect(ssl);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(std::max(size, 0L)));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(20240611);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// One 64 KiB chunk with its framing.
std::string full_chunk() { return "10000\r\n" + std::string(64 * kKiB, 'c') + "\r\n"; }

struct Expected {
  std::string status_line;
  std::string body;
};

enum class Ending {
  kHostCloses,    // the host ends the connection after the answers
  kClientAborts,  // the client leaves; nothing is asked of the answer
};

struct HostileCase {
  std::string name;
  Script script;
  std::vector<Expected> answers;
  Ending ending = Ending::kHostCloses;
  // When the host must end the connection, counted from the connect.
  std::optional<std::pair<milliseconds, milliseconds>> close_between;
  // The host's resident size may grow by less than this at its peak.
  std::uint64_t memory_bound_kib = 16 * kMiB / kKiB;
  std::string idle_timeout_secs = "2";
  bool nothing_reaches_server = false;
  std::uint64_t server_receives_at_least = 0;
  std::vector<std::string> fields_forwarded;
  std::vector<std::string> fields_not_forwarded;
};

const Expected kBadRequest{"HTTP/1.1 400 Bad Request", ""};
const Expected kOk{"HTTP/1.1 200 OK", "ok"};
// After two seconds of silence the idle time-out closes, with at most one second of slack in the
// watcher and some for a loaded machine; before two seconds it is something else.
const std::pair<milliseconds, milliseconds> kIdleWindow{milliseconds(1900), milliseconds(4000)};
constexpr std::string_view kGetOk = "GET http://{S}/ok HTTP/1.1\r\nHost: {S}\r\n";
constexpr std::string_view kPostChunked =
    "POST http://{S}/upload HTTP/1.1\r\nHost: {S}\r\nTransfer-Encoding: chunked\r\n\r\n";
// A body that hides a second request: any reading of the framing other than the proxy's own
// sends it on as a request of its own.
constexpr std::string_view kSmuggled =
    "0\r\n\r\nGET http://{S}/smuggled HTTP/1.1\r\nHost: {S}\r\n\r\n";

HostileCase smuggling(std::string name, std::string framing, std::string version = "HTTP/1.1") {
  HostileCase c;
  c.name = std::move(name);
  c.script.head = "POST http://{S}/upload " + version + "\r\nHost: {S}\r\n" + framing + "\r\n";
  c.script.tail = std::string(kSmuggled);
  c.answers = {kBadRequest};
  c.nothing_reaches_server = true;
  return c;
}

HostileCase bad_head(std::string name, Script script,
                     std::vector<Expected> answers = {kBadRequest}) {
  HostileCase c;
  c.name = std::move(name);
  c.script = std::move(script);
  c.answers = std::move(answers);
  c.nothing_reaches_server = true;
  return c;
}

HostileCase bad_body(std::string name, std::string body_start, std::string flood_unit = "",
                     std::uint64_t flood_bytes = 0, std::string tail = "") {
  HostileCase c;
  c.name = std::move(name);
  c.script.head = std::string(kPostChunked) + body_start;
  c.script.flood_unit = std::move(flood_unit);
  c.script.flood_bytes = flood_bytes;
  c.script.tail = std::move(tail);
  c.answers = {kBadRequest};
  return c;
}

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;
  const std::string get_ok(kGetOk);

  // Heads the engine cannot read.
  cases.push_back(bad_head("MalformedRequestLine", {.head = "NOT A REQUEST\r\n\r\n"}));
  cases.push_back(bad_head("FieldWithoutColon", {.head = get_ok + "X-No-Colon here\r\n\r\n"}));
  cases.push_back(bad_head(
      "EndlessHead", {.head = get_ok + "X-Long: ", .flood_unit = "a", .flood_bytes = 300 * kMiB}));
  cases.push_back(
      bad_head("RandomBytes", {.flood_unit = random_bytes(kFloodPiece), .flood_bytes = kMiB}));
  cases.push_back(bad_head("TlsClientHello", {.head = tls_client_hello()}));
  cases.push_back(bad_head("Http2Preface", {.head = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}, {}));
  cases.push_back(bad_head("RequestLineOf1MiB", {.head = "GET http://{S}/",
                                                 .flood_unit = "a",
                                                 .flood_bytes = kMiB,
                                                 .tail = " HTTP/1.1\r\nHost: {S}\r\n\r\n"}));
  cases.push_back(bad_head("TenThousandFields", {.head = get_ok,
                                                 .flood_unit = "X-Field: value\r\n",
                                                 .flood_bytes = 10000 * 16,
                                                 .tail = "\r\n"}));
  cases.push_back(bad_head(
      "FieldValueOf1MiB",
      {.head = get_ok + "X-Big: ", .flood_unit = "a", .flood_bytes = kMiB, .tail = "\r\n\r\n"}));

  // Framing that one reader could take for chunked and another not.
  cases.push_back(smuggling("ChunkedThenIdentity", "Transfer-Encoding: chunked, identity\r\n"));
  cases.push_back(smuggling("ChunkedThenIdentityInTwoFields",
                            "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"));
  cases.push_back(smuggling("XChunked", "Transfer-Encoding: xchunked\r\n"));
  cases.push_back(smuggling("Gzip", "Transfer-Encoding: gzip\r\n"));
  cases.push_back(
      smuggling("ChunkedWithContentLength", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"));
  cases.push_back(smuggling("ChunkedInHttp10", "Transfer-Encoding: chunked\r\n", "HTTP/1.0"));

  // Bodies whose framing breaks after a head that was fine.
  cases.push_back(bad_body("ChunkSizeNotHex", "5\r\nhello\r\nzz\r\nhello\r\n0\r\n\r\n"));
  cases.push_back(bad_body("ChunkLineOver4KiB", "5;", "a", 5000, "\r\nhello\r\n0\r\n\r\n"));
  cases.push_back(bad_body("ChunkExtensionOf300MiB", "5;", "a", 300 * kMiB));
  cases.push_back(
      bad_body("EndlessTrailer", "5\r\nhello\r\n0\r\n", "X-Trailer: v\r\n", 300 * kMiB));
  cases.push_back(bad_body("TrailerValueOf65534Bytes", "0\r\nX-Trailer: ", "a", 65534, "\r\n\r\n"));

  // Clients that stall or leave.
  {
    HostileCase c;
    c.name = "UploadAbortedMidBody";
    c.script = {.head = "POST http://{S}/upload HTTP/1.1\r\nHost: {S}\r\nContent-Length: " +
                        std::to_string(64 * kMiB) + "\r\n\r\n",
                .flood_unit = "u",
                .flood_bytes = kMiB,
                .abort_after = kMiB};
    c.ending = Ending::kClientAborts;
    // Only the abort can close the server side within the row: the idle time-out is far away.
    c.idle_timeout_secs = "60";
    c.server_receives_at_least = kMiB;
    cases.push_back(std::move(c));
  }
  {
    // The whole request is out and the server workload never answers: a client that gives up
    // and closes is gone, and its request with it, long before the engine's 120 s limit.
    HostileCase c;
    c.name = "ClientLeavesWhileTheAnswerIsAwaited";
    c.script = {.head =
                    "POST http://{S}/upload HTTP/1.1\r\nHost: {S}\r\nContent-Length: 5\r\n\r\n"
                    "hello",
                .abort_after = 5};
    c.ending = Ending::kClientAborts;
    c.idle_timeout_secs = "60";
    c.server_receives_at_least = 5;
    cases.push_back(std::move(c));
  }
  {
    HostileCase c;
    c.name = "Slowloris";
    c.script = {.head = get_ok + "X-Slow: ",
                .flood_unit = "a",
                .flood_bytes = 20,
                .drip = milliseconds(500)};
    c.close_between = kIdleWindow;
    c.nothing_reaches_server = true;
    cases.push_back(std::move(c));
  }
  {
    HostileCase c;
    c.name = "ContentLengthNeverSent";
    c.script = {.head =
                    "POST http://{S}/upload HTTP/1.1\r\nHost: {S}\r\nContent-Length: 1000\r\n\r\n"
                    "only this"};
    c.close_between = kIdleWindow;
    cases.push_back(std::move(c));
  }
  {
    HostileCase c;
    c.name = "EndlessChunkedBody";
    // Four times the row's memory bound streams through: enough to show the body is not held,
    // and well inside the exchange's 15 s on a machine busy with other tests (uploads through the
    // engine run at about 20 MiB/s).
    c.script = {.head = std::string(kPostChunked),
                .flood_unit = full_chunk(),
                .flood_bytes = 3200 * full_chunk().size(),
                .abort_after = 64 * kMiB};
    c.ending = Ending::kClientAborts;
    c.idle_timeout_secs = "60";
    c.server_receives_at_least = 64 * kMiB;
    cases.push_back(std::move(c));
  }

  // A request back to the proxy through an address that is not written as loopback.
  {
    HostileCase c;
    c.name = "LoopToItselfThroughZeroAddress";
    c.script.head =
        "GET http://0.0.0.0:{P}/x HTTP/1.1\r\nHost: 0.0.0.0:{P}\r\nConnection: close\r\n\r\n";
    c.answers = {{"HTTP/1.1 403 Forbidden", std::string(kItself)}};
    c.nothing_reaches_server = true;
    cases.push_back(std::move(c));
  }
  // An idle time-out too long to add to the clock still keeps connections open.
  {
    HostileCase c;
    c.name = "IdleTimeOutBeyondTheClock";
    c.idle_timeout_secs = "10000000000";
    c.script = {.head = get_ok + "\r\n",
                .pause = milliseconds(3000),
                .after_pause = get_ok + "Connection: close\r\n\r\n"};
    c.answers = {kOk, kOk};
    cases.push_back(std::move(c));
  }
  // Fields meant for the proxy or for this hop only stay behind; the others go on.
  {
    HostileCase c;
    c.name = "HopByHopFieldsStayBehind";
    c.script.head = get_ok +
                    "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                    "Proxy-Connection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
                    "Connection: x-hop, close\r\nX-Hop: for the proxy\r\n"
                    "X-Kept: for the server\r\n\r\n";
    c.answers = {kOk};
    c.fields_forwarded = {"x-kept"};
    c.fields_not_forwarded = {"proxy-authorization", "proxy-connection", "keep-alive", "x-hop"};
    cases.push_back(std::move(c));
  }
  return cases;
}

bool has_field(const std::string& head, const std::string& name) {
  return head.find("\r\n" + name + ":") != std::string::npos;
}

// Rows print as their names in failure messages.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileClientTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    write_text(dir_ / "empty.pem", "");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_P(HostileClientTest, AnswersOrClosesAndKeepsServing) {
  const HostileCase& c = GetParam();
  WorkloadServer server;
  HostProcess host({"--listen", "127.0.0.1:0", "--server-roots", (dir_ / "empty.pem").string()},
                   dir_, {"KESTRO_HTTP_IDLE_TIMEOUT_SECS=" + c.idle_timeout_secs});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();
  const rlimit descriptors{kHostDescriptors, kHostDescriptors};
  ASSERT_EQ(prlimit(host.pid(), RLIMIT_NOFILE, &descriptors, nullptr), 0);

  // A first request, so that what the host sets up once is in place before the row measures.
  EXPECT_EQ(plain_request(proxy_port, server).first, kOk.status_line) << notable_log(host);
  const auto server_bytes_before = server.bytes_received();
  const auto rss_before = status_kib(host.pid(), "VmRSS");
  const auto descriptors_before = open_descriptors(host.pid());
  // From here on VmHWM is the peak of this row alone.
  std::ofstream(std::filesystem::path("/proc") / std::to_string(host.pid()) / "clear_refs") << "5";

  const Exchange seen = play(c.script, proxy_port, server, server_bytes_before);
  const auto client_done = Clock::now();

  // (a) The client's answer.
  if (c.ending == Ending::kHostCloses) {
    std::string rest;
    const auto responses = parse_responses(seen.received, rest);
    EXPECT_EQ(responses.size(), c.answers.size())
        << "received: " << seen.received.substr(0, 512) << "\n"
        << notable_log(host);
    for (std::size_t i = 0; i < std::min(responses.size(), c.answers.size()); ++i) {
      EXPECT_EQ(responses[i].status_line, c.answers[i].status_line) << "answer " << i;
      EXPECT_EQ(responses[i].body, c.answers[i].body) << "answer " << i;
    }
    EXPECT_EQ(rest.substr(0, 512), "") << "bytes after the answers";
    EXPECT_TRUE(seen.closed_after.has_value()) << "the host did not end the connection";
    EXPECT_FALSE(seen.closed_in_pause) << "the host ended an idle connection too soon";
    if (c.close_between && seen.closed_after) {
      EXPECT_GE(*seen.closed_after, c.close_between->first);
      EXPECT_LE(*seen.closed_after, c.close_between->second);
    }
  }

  // What reached the server workload, and that no half-sent request stays open there.
  if (c.nothing_reaches_server) {
    EXPECT_EQ(server.bytes_received(), server_bytes_before)
        << "the server workload received bytes of the request";
  }
  EXPECT_FALSE(server.kept_bytes_contain("/smuggled"));
  if (c.server_receives_at_least > 0) {
    EXPECT_GE(server.bytes_received() - server_bytes_before, c.server_receives_at_least);
  }
  if (!c.fields_forwarded.empty() || !c.fields_not_forwarded.empty()) {
    const auto heads = server.heads();
    const std::string last = heads.empty() ? "" : heads.back();
    for (const auto& name : c.fields_forwarded) EXPECT_TRUE(has_field(last, name)) << name;
    for (const auto& name : c.fields_not_forwarded) {
      EXPECT_FALSE(has_field(last, name)) << name << " reached the server workload";
    }
  }
  while (server.unfinished_open() > 0 && Clock::now() < client_done + kOutcomeBound) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto server_side_closed_ms = since_ms(client_done);
  EXPECT_EQ(server.unfinished_open(), 0u) << "a half-sent request stays open at the server";

  // The host gives its descriptors back.
  while (!host.has_ended() && open_descriptors(host.pid()) > descriptors_before + 2 &&
         Clock::now() < client_done + kOutcomeBound) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (host.has_ended()) {
    ADD_FAILURE() << "the host ended with status " << host.wait() << "\n" << notable_log(host);
    std::cout << "[hostile] " << c.name << ": the host ended with status " << host.wait() << "\n";
    return;
  }
  const auto descriptors_after = open_descriptors(host.pid());
  EXPECT_LE(descriptors_after, descriptors_before + 2);

  // (c) Memory, at its peak during the row.
  const auto peak = status_kib(host.pid(), "VmHWM");
  const auto rss_after = status_kib(host.pid(), "VmRSS");
  const auto growth = peak > rss_before ? peak - rss_before : 0;
  std::cout << "[hostile] " << c.name << ": sent " << seen.sent / kKiB << " KiB, closed after "
            << (seen.closed_after ? std::to_string(seen.closed_after->count()) + " ms"
                                  : std::string("(client left)"))
            << ", server side closed " << server_side_closed_ms << " ms after the client"
            << ", VmRSS " << rss_before << " -> " << rss_after << " KiB, peak growth " << growth
            << " KiB (bound " << c.memory_bound_kib << "), descriptors " << descriptors_before
            << " -> " << descriptors_after << "\n";
  RecordProperty("peak_growth_kib", std::to_string(growth));
#if !KESTRO_SANITIZED_BUILD
  EXPECT_LT(growth, c.memory_bound_kib);
#endif

  // (b) The host still serves another client.
  const auto [status_line, body] = plain_request(proxy_port, server);
  EXPECT_EQ(status_line, kOk.status_line) << notable_log(host);
  EXPECT_EQ(body, kOk.body);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileClientTest, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace kestro::testing::proxy_host
