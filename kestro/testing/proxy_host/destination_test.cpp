// Where the real kestro_proxy_host sends a request, and which destination it asks the control
// plane about, when the client names the host or the scheme in ways a careless reading would take
// two ways: percent escapes in a host, an empty host beside a port, a scheme named only by
// X-Forwarded-Proto or by an absolute-form target, a host the server's certificate does not name.
// Each row states what the client got, what the server workloads received (listeners that must
// stay untouched included), what the control plane was asked and what the access events say. The
// directive injects a bearer credential, so every row also shows where that credential went.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro.pb.h"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/net/fake_dns_server.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/private_resolver.hpp"
#include "kestro/testing/net/tcp_relay.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"
#include "kestro/testing/proxy_host/plain_listener.hpp"

namespace kestro::testing::proxy_host {
namespace {

using Clock = std::chrono::steady_clock;

// Only a bound on how long a broken host may keep a row waiting; no outcome depends on it.
constexpr std::chrono::seconds kAnswerBound{60};

constexpr std::string_view kCredentialName = "KX_TOKEN";
constexpr std::string_view kSecret = "kx-destination-sekret-7c21";
constexpr std::string_view kBearer = "Bearer kx-destination-sekret-7c21";

// The directive for every host: no service endpoint, so where the request goes is the engine's
// to say, and a bearer credential injected. Not cached, so that every request asks for its own.
std::optional<controlplane::Answer> policy_for_every_host(const controlplane::RecordedCall& call) {
  if (call.method != "GetPolicy") return std::nullopt;
  nlohmann::json http = nlohmann::json::object();
  http["headers"] = nlohmann::json::array(
      {{{"action", "replace"}, {"Authorization", "Bearer $" + std::string(kCredentialName)}}});
  nlohmann::json inject = nlohmann::json::object();
  inject["http"] = std::move(http);
  kestro::PolicyResponse policy;
  policy.set_policy(directive::with_inject(directive::base_directive(nullptr), inject).dump());
  return controlplane::Answer::reply(policy);
}

// "host:port" of every GetPolicy request the control plane received, in order.
std::vector<std::string> asked_destinations(const controlplane::FakeControlPlane& control_plane) {
  std::vector<std::string> asked;
  for (const auto& call : control_plane.calls("GetPolicy")) {
    const auto request = nlohmann::json::parse(
        call.request_as<kestro::PolicyRequest>().client_request(), nullptr, false);
    if (!request.is_object()) {
      asked.emplace_back("(unreadable)");
      continue;
    }
    const auto port = request.value(nlohmann::json::json_pointer("/network/targetPort"), 0);
    asked.push_back(text_at(request, "/network/targetHost") + ":" + std::to_string(port));
  }
  return asked;
}

std::optional<std::uint64_t> number_at(const nlohmann::json& event, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (!event.contains(at) || !event[at].is_number_unsigned()) return std::nullopt;
  return event[at].get<std::uint64_t>();
}

bool is_null_at(const nlohmann::json& event, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  return event.contains(at) && event[at].is_null();
}

// The request and response events of the request whose URI holds `path`.
struct RowEvents {
  std::vector<nlohmann::json> requests;
  std::vector<nlohmann::json> responses;
};

RowEvents events_of(const std::vector<nlohmann::json>& events, std::string_view path) {
  RowEvents mine;
  std::vector<std::string> connections;
  for (const auto& event : events) {
    if (text_at(event, "/meta/eventType") == "http.request" &&
        text_at(event, "/application/http/uri").find(path) != std::string::npos) {
      mine.requests.push_back(event);
      connections.push_back(text_at(event, "/meta/connectionId"));
    }
  }
  for (const auto& event : events) {
    if (text_at(event, "/meta/eventType") != "http.response") continue;
    for (const auto& id : connections) {
      if (text_at(event, "/meta/connectionId") == id) mine.responses.push_back(event);
    }
  }
  return mine;
}

struct Reply {
  int status = 0;
  std::string body;
};

// `request` on a connection of its own; the answer read until the host closes.
Reply exchange(std::uint16_t proxy_port, const std::string& request) {
  RawClient client(proxy_port);
  const auto until = Clock::now() + kAnswerBound;
  client.send(
      request, [] { return false; }, until, std::chrono::seconds(5));
  client.read_until([] { return false; }, until);
  EXPECT_TRUE(client.closed()) << "the host kept the connection open";
  const std::string received = client.received();
  Reply reply;
  reply.status = status_of(received);
  if (const auto end = received.find("\r\n\r\n"); end != std::string::npos) {
    reply.body = received.substr(end + 4);
  }
  return reply;
}

class DestinationTest : public ::testing::Test {
 protected:
  void start() {
    auto dns = FakeDnsServer::start();
    ASSERT_TRUE(dns) << dns.error().message();
    dns_ = *std::move(dns);
    dns_->answer("web.internal", "127.0.0.1");
    dns_->answer("nx.test", "127.0.0.1");
    dns_->answer("localhost", "127.0.0.1");
    dir_ = temp_dir();
    roots_ = dir_ / "ca.pem";
    write_text(roots_, ca_.certificate_pem());
    control_plane_ = directive_control_plane(
        ca_, directive::base_directive(nullptr),
        [this](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
          if (auto answer = certificate_from(ca_, call)) return answer;
          if (auto answer =
                  credentials_from({{std::string(kCredentialName), std::string(kSecret)}}, call)) {
            return answer;
          }
          return policy_for_every_host(call);
        });
    auto arguments = control_plane_host_arguments(*control_plane_);
    arguments.insert(arguments.end(), {"--server-roots", roots_.string()});
    host_ = std::make_unique<HostProcess>(
        arguments, dir_, std::vector<std::string>{"SSL_CERT_FILE=" + roots_.string()});
    proxy_port_ = host_->next_listening_port();
    ASSERT_NE(proxy_port_, 0) << host_->standard_error();
  }

  // Stops the host, which sends every queued event; its access events.
  std::vector<nlohmann::json> stop_host() {
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait(), 0) << notable_log(*host_);
    const auto events = reported_events(*control_plane_);
    for (const auto& event : events) {
      EXPECT_EQ(event.dump().find(kSecret), std::string::npos) << "an event holds the credential";
    }
    EXPECT_EQ(host_->standard_error().find(kSecret), std::string::npos)
        << "the credential is logged";
    return events;
  }

  void TearDown() override {
    host_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  TestCa ca_;
  std::unique_ptr<FakeDnsServer> dns_;
  std::filesystem::path dir_;
  std::filesystem::path roots_;
  std::unique_ptr<controlplane::FakeControlPlane> control_plane_;
  std::unique_ptr<HostProcess> host_;
  std::uint16_t proxy_port_ = 0;
};

std::string get(const std::string& target, const std::string& fields) {
  return "GET " + target + " HTTP/1.1\r\n" + fields + "Connection: close\r\n\r\n";
}

// A host the client wrote with percent escapes, a NUL or nothing at all names no destination: it
// is answered 400 before the control plane is asked, a name looked up or a connection made. The
// escaped forms of 127.0.0.1 and localhost on the proxy's own port (or on 80, where it may listen
// too) would otherwise pass the loop check and come back to the proxy; an empty host beside a port
// would let the client send the Host's credential to a port of its choosing.
TEST_F(DestinationTest, AnEscapedNulOrEmptyHostGets400AndReachesNoOne) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:5 attempts:2");
  PlainListener plain_80(80);
  ASSERT_EQ(plain_80.port(), 80);
  // A listener of the client's own, at the port it names beside an empty host.
  PlainListener chosen;
  ASSERT_NO_FATAL_FAILURE(start());

  const std::string proxy = std::to_string(proxy_port_);
  const std::string u = std::to_string(chosen.port());
  struct Row {
    std::string path;
    std::string request;
    std::string reason;
  };
  // The reason the engine logs.
  const std::string escaped = "Invalid destination: Host header value does not form a URI";
  const std::string empty = "Invalid destination: request target names an empty host";
  const std::vector<Row> rows = {
      {"/e1", get("/e1", "Host: 127%2E0%2E0%2E1:" + proxy + "\r\n"), escaped},
      {"/e2", get("/e2", "Host: 127%2E0%2E0%2E1\r\n"), escaped},
      {"/e3", get("/e3", "Host: %31%32%37.0.0.1\r\n"), escaped},
      {"/e4", get("/e4", "Host: %6Cocalhost\r\n"), escaped},
      {"/e5",
       get("http://127%2E0%2E0%2E1:" + proxy + "/e5", "Host: 127%2E0%2E0%2E1:" + proxy + "\r\n"),
       escaped},
      {"/e6", get("http://%6Cocalhost/e6", "Host: %6Cocalhost\r\n"), escaped},
      {"/e7", get("https://victim%00.a/e7", "Host: victim.a\r\n"), escaped},
      {"/e8", get("http://:" + u + "/e8", "Host: web.internal\r\n"), empty},
      {"/e9", get("http://@:" + u + "/e9", "Host: web.internal\r\n"), empty},
      {"/e10", get("http://u@:" + u + "/e10", "Host: web.internal\r\n"), empty},
      {"/e11", get("http://:80/e11", "Host: 127.0.0.1\r\n"), empty},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto reply = exchange(proxy_port_, row.request);
    EXPECT_EQ(reply.status, 400) << notable_log(*host_);
    EXPECT_EQ(reply.body, "");
  }
  // Nothing reached any listener, and nobody was asked for a directive or a credential.
  EXPECT_EQ(plain_80.connections(), 0u) << plain_80.received();
  EXPECT_EQ(chosen.connections(), 0u) << chosen.received();
  EXPECT_TRUE(control_plane_->calls("GetPolicy").empty());
  EXPECT_TRUE(control_plane_->calls("GetCredentials").empty());

  // The engine answered each of them itself before the request's event: each has the event of
  // its answer, which names no server host (none was named) and no server. No event names a host
  // as the client wrote it.
  const auto events = stop_host();
  std::size_t refusals = 0;
  for (const auto& event : events) {
    EXPECT_EQ(event.dump().find('%'), std::string::npos) << event.dump();
    if (text_at(event, "/meta/eventType") == "http.request") {
      ADD_FAILURE() << "a refused request's event: " << event.dump();
      continue;
    }
    EXPECT_EQ(number_at(event, "/application/http/httpResponseCode"), 400u) << event.dump();
    EXPECT_TRUE(is_null_at(event, "/network/serverWorkloadHost")) << event.dump();
    EXPECT_TRUE(is_null_at(event, "/network/serverWorkloadPort")) << event.dump();
    ++refusals;
  }
  EXPECT_EQ(refusals, rows.size());
  EXPECT_NE(host_->standard_error().find(rows.front().reason), std::string::npos)
      << notable_log(*host_);
}

// The directive is asked for exactly the scheme's port the request then goes to, over TLS where
// the scheme is https: "X-Forwarded-Proto: https" and an https target name 443 and connect there
// with TLS; an http target keeps 80 whatever X-Forwarded-Proto says. A server whose certificate
// does not name the destination gets no request, and its credential stays unsent.
TEST_F(DestinationTest, TheDirectiveIsAskedForWhereTheRequestGoes) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:5 attempts:2");
  TestHttpServer secure(ca_.issue_server({"web.internal"}, {}));
  secure.set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "secure"); });
  TcpRelay https_port(secure.port(), 443);
  ASSERT_EQ(https_port.port(), 443);
  PlainListener plain_80(80);
  ASSERT_EQ(plain_80.port(), 80);
  TestHttpServer plain;
  plain.set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "web"); });
  // A server whose certificate names another host only.
  TestHttpServer impostor(ca_.issue_server({"other.test"}, {}));
  impostor.set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "impostor"); });
  ASSERT_NO_FATAL_FAILURE(start());

  const std::string p = std::to_string(plain.port());
  const std::string i = std::to_string(impostor.port());
  struct Row {
    std::string path;
    std::string request;
    int status;
    std::string body;
    std::string asked;
    // The event's server host: none for an origin-form request, which names none.
    std::optional<std::string> event_host;
    // The port of the server the answer came from; none for the engine's own answer.
    std::optional<std::uint64_t> event_port;
  };
  const std::vector<Row> rows = {
      {"/d1", get("/d1", "Host: web.internal:" + p + "\r\n"), 200, "web", "web.internal:" + p,
       std::nullopt, plain.port()},
      {"/d2", get("/d2", "Host: web.internal\r\nX-Forwarded-Proto: https\r\n"), 200, "secure",
       "web.internal:443", std::nullopt, 443},
      {"/d3", get("https://web.internal/d3", "Host: web.internal\r\n"), 200, "secure",
       "web.internal:443", "web.internal", 443},
      {"/d4", get("https://WEB.internal/d4", "Host: elsewhere.internal\r\n"), 200, "secure",
       "web.internal:443", "web.internal", 443},
      // The target's scheme is the request's; X-Forwarded-Proto names the scheme of an
      // origin-form request only.
      {"/d5", get("http://web.internal/d5", "Host: web.internal\r\nX-Forwarded-Proto: https\r\n"),
       200, "plain", "web.internal:80", "web.internal", 80},
      {"/d6", get("https://nx.test:" + i + "/d6", "Host: nx.test:" + i + "\r\n"), 504, "",
       "nx.test:" + i, "nx.test", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto reply = exchange(proxy_port_, row.request);
    EXPECT_EQ(reply.status, row.status) << notable_log(*host_);
    EXPECT_EQ(reply.body, row.body);
  }

  // Each server got what was meant for it, with the credential; the impostor got nothing.
  const auto secure_requests = secure.requests();
  ASSERT_EQ(secure_requests.size(), 3u) << notable_log(*host_);
  EXPECT_EQ(secure_requests[0].target, "/d2");
  EXPECT_EQ(secure_requests[1].target, "/d3");
  EXPECT_EQ(secure_requests[2].target, "/d4");
  for (const auto& request : secure_requests) {
    EXPECT_EQ(request.headers.get_all("authorization"), std::vector<std::string_view>{kBearer});
  }
  const auto plain_requests = plain.requests();
  ASSERT_EQ(plain_requests.size(), 1u);
  EXPECT_EQ(plain_requests[0].target, "/d1");
  EXPECT_EQ(plain_requests[0].headers.get_all("authorization"),
            std::vector<std::string_view>{kBearer});
  EXPECT_EQ(plain_80.connections(), 1u) << plain_80.received();
  EXPECT_NE(plain_80.received().find("GET /d5 HTTP/1.1\r\n"), std::string::npos)
      << plain_80.received();
  EXPECT_TRUE(impostor.requests().empty());

  // The control plane was asked about each request's destination, in order.
  std::vector<std::string> expected_asked;
  for (const auto& row : rows) expected_asked.push_back(row.asked);
  EXPECT_EQ(asked_destinations(*control_plane_), expected_asked);

  const auto events = stop_host();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto mine = events_of(events, row.path);
    ASSERT_EQ(mine.requests.size(), 1u) << "no single request event";
    ASSERT_EQ(mine.responses.size(), 1u) << "no single response event";
    for (const auto* event : {&mine.requests[0], &mine.responses[0]}) {
      if (row.event_host) {
        EXPECT_EQ(text_at(*event, "/network/serverWorkloadHost"), *row.event_host) << event->dump();
      } else {
        EXPECT_TRUE(is_null_at(*event, "/network/serverWorkloadHost")) << event->dump();
      }
    }
    EXPECT_EQ(number_at(mine.responses[0], "/network/serverWorkloadPort"), row.event_port)
        << mine.responses[0].dump();
  }
  // The failed verification answered the client itself.
  const auto failed = events_of(events, "/d6");
  ASSERT_EQ(failed.responses.size(), 1u);
  EXPECT_EQ(number_at(failed.responses[0], "/application/http/httpResponseCode"), 504u);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
