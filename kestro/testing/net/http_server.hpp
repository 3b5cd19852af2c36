#pragma once

// A loopback HTTP/1.1 server for tests, plain or TLS, on 127.0.0.1 (or ::1) and an ephemeral port.
// It runs on its own thread, records every request, and answers from a script: fixed replies per
// path, a queue of replies, or a handler. Replies can redirect, stall before the head or inside the
// body, or close the connection without an answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestro/net/headers.hpp"
#include "kestro/testing/net/test_ca.hpp"

namespace kestro::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  net::HeaderMap headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on
  // The subject of the certificate the TLS client presented ("CN=..."), if it presented one.
  std::optional<std::string> client_certificate_subject;

  std::string path() const { return target.substr(0, target.find('?')); }
};

struct ScriptedReply {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits this long before writing anything (a stalled head).
  std::chrono::milliseconds delay_before_head{0};
  // Writes the head (announcing the whole body) and this many body bytes, then stalls until the
  // client goes away or the server stops.
  std::optional<std::size_t> stall_after_body_bytes;
  // Closes the connection right after reading the request, with no answer.
  bool close_without_answer = false;
  // Sends "connection: close" and closes after the reply.
  bool close_after = false;

  static ScriptedReply text(std::uint16_t status, std::string body,
                            std::string content_type = "text/plain");
  static ScriptedReply redirect(std::uint16_t status, std::string location);
};

class TestHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  // A plain HTTP server.
  TestHttpServer();
  // A TLS server presenting `certificate` (its chain and key). With `client_ca_pem` it requires a
  // client certificate issued by that CA and verifies it; a handshake without one fails.
  // `listen_ip` is the loopback address it listens on ("::1" for IPv6).
  explicit TestHttpServer(const IssuedCertificate& certificate,
                          std::optional<std::string> client_ca_pem = std::nullopt,
                          std::string listen_ip = "127.0.0.1");
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https, or the IPv6 address in brackets) followed by
  // `path_and_query`.
  std::string url(std::string_view path_and_query = "/") const;

  // The reply for every request to `path` (query ignored) that the handler does not take.
  void on(std::string path, ScriptedReply reply);
  // Replies used once each, in order, for requests no route takes.
  void enqueue(ScriptedReply reply);
  // Decides every request first; returning std::nullopt passes it on to routes and the queue.
  void set_handler(std::function<std::optional<ScriptedReply>(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  // Connections the client closed (end of stream seen while the server waited or stalled).
  std::size_t connections_closed_by_client() const;
  // Waits (polling, up to `timeout`) until `count` connections were closed by the client.
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestro::testing
