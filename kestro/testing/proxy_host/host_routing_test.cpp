// Where the real kestro_proxy_host sends a request, and which policy it asks for, when the client
// names its host in unusual ways: a request read from a decrypted tunnel goes to the tunnel's host
// and port over verified TLS and nowhere else; host names pick their policy and cache entry in
// any letter case; a port above 65535 is refused at once. Each test states what the client got,
// what the server workloads received (a listener that must stay untouched included), what the
// control plane was asked and what the access events say. The directives inject a bearer
// credential, so every row also shows where that credential went.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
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

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Only a bound on how long a broken host may keep a row waiting; no outcome depends on it.
constexpr std::chrono::seconds kAnswerBound{60};

// The credential the directives inject: distinctive, so that any copy of it anywhere is found.
constexpr std::string_view kCredentialName = "KX_TOKEN";
constexpr std::string_view kSecret = "kx-route-sekret-4e8a1b";
constexpr std::string_view kBearer = "Bearer kx-route-sekret-4e8a1b";

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kTunnelMismatch = "Host does not match the tunnel's host.";

// ---- The control plane ----

// The credential for every GetCredentials call, cached for an hour.
std::optional<controlplane::Answer> the_credential(const controlplane::RecordedCall& call) {
  return credentials_from({{std::string(kCredentialName), std::string(kSecret)}}, call);
}

// `directive` with the credential injected as a bearer Authorization header.
nlohmann::json injecting(nlohmann::json directive) {
  nlohmann::json http = nlohmann::json::object();
  http["headers"] = nlohmann::json::array(
      {{{"action", "replace"}, {"Authorization", "Bearer $" + std::string(kCredentialName)}}});
  nlohmann::json inject = nlohmann::json::object();
  inject["http"] = std::move(http);
  return directive::with_inject(std::move(directive), inject);
}

// The "network" member of every GetPolicy request the control plane received.
std::vector<nlohmann::json> asked_networks(const controlplane::FakeControlPlane& control_plane) {
  std::vector<nlohmann::json> networks;
  for (const auto& call : control_plane.calls("GetPolicy")) {
    const auto request = nlohmann::json::parse(
        call.request_as<kestro::PolicyRequest>().client_request(), nullptr, false);
    networks.push_back(request.is_object() ? request.value("network", nlohmann::json())
                                           : nlohmann::json());
  }
  return networks;
}

// The number at `pointer`; none when there is none.
std::optional<std::uint64_t> number_at(const nlohmann::json& event, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (!event.contains(at) || !event[at].is_number_unsigned()) return std::nullopt;
  return event[at].get<std::uint64_t>();
}

// The events whose request URI holds `path`.
std::vector<nlohmann::json> events_for(const std::vector<nlohmann::json>& events,
                                       std::string_view path) {
  std::vector<nlohmann::json> mine;
  for (const auto& event : events) {
    if (text_at(event, "/application/http/uri").find(path) != std::string::npos) {
      mine.push_back(event);
    }
  }
  return mine;
}

// The response events of the connection that `request` (a request event) came on.
std::vector<nlohmann::json> answer_events(const std::vector<nlohmann::json>& events,
                                          const nlohmann::json& request) {
  std::vector<nlohmann::json> answers;
  for (const auto& event : events) {
    if (text_at(event, "/meta/eventType") == "http.response" &&
        text_at(event, "/meta/connectionId") == text_at(request, "/meta/connectionId")) {
      answers.push_back(event);
    }
  }
  return answers;
}

// ---- Clients ----

// One answer as a client read it.
struct Reply {
  int status = 0;
  std::string body;
};

// The request `bytes` on a connection of its own; the answer read until the host closes.
std::string exchange_raw(std::uint16_t proxy_port, const std::string& bytes) {
  RawClient client(proxy_port);
  const auto until = Clock::now() + kAnswerBound;
  client.send(
      bytes, [] { return false; }, until, std::chrono::seconds(5));
  client.read_until([] { return false; }, until);
  EXPECT_TRUE(client.closed()) << "the host kept the connection open";
  return client.received();
}

Reply reply_of(const std::string& received) {
  Reply reply;
  if (received.starts_with("HTTP/1.1 ") && received.size() >= 12) {
    reply.status = std::stoi(received.substr(9, 3));
  }
  const auto end = received.find("\r\n\r\n");
  if (end != std::string::npos) reply.body = received.substr(end + 4);
  return reply;
}

// A CONNECT for `authority`, a TLS handshake inside it that checks the certificate for `name`
// against `roots`, and `request` over it; the answer to the request (status 0 when the tunnel
// or the handshake failed).
Reply through_tunnel(std::uint16_t proxy_port, const std::string& authority,
                     const std::string& name, const std::filesystem::path& roots,
                     const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
  asio::write(socket, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                   "\r\n\r\n"));
  std::string head;
  char c = 0;
  boost::system::error_code ec;
  while (!head.ends_with("\r\n\r\n")) {
    if (asio::read(socket, asio::buffer(&c, 1), ec) != 1) {
      ADD_FAILURE() << "no answer to the CONNECT: " << ec.message();
      return {};
    }
    head.push_back(c);
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;

  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(roots.string());
  asio::ssl::stream<tcp::socket&> tls(socket, context);
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(name));
  SSL_set_tlsext_host_name(tls.native_handle(), name.c_str());
  tls.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    ADD_FAILURE() << "the handshake inside the tunnel failed: " << ec.message();
    return {};
  }
  asio::write(tls, asio::buffer(request), ec);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(tls, buffer, response, ec);
  if (ec) {
    ADD_FAILURE() << "no answer inside the tunnel: " << ec.message();
    return {};
  }
  return Reply{static_cast<int>(response.result_int()), response.body()};
}

// ---- A host in a private network whose DNS names nx.test and web.internal ----

class HostRoutingTest : public ::testing::Test {
 protected:
  // Inside the private network: the DNS server, the roots, the control plane with `policy` and
  // the host between.
  void start(std::function<std::optional<controlplane::Answer>(const controlplane::RecordedCall&)>
                 policy) {
    auto dns = FakeDnsServer::start();
    ASSERT_TRUE(dns) << dns.error().message();
    dns_ = *std::move(dns);
    dns_->answer("nx.test", "127.0.0.1");
    dns_->answer("web.internal", "127.0.0.1");
    dir_ = temp_dir();
    roots_ = dir_ / "ca.pem";
    write_text(roots_, ca_.certificate_pem());
    control_plane_ = directive_control_plane(
        ca_, directive::base_directive(nullptr),
        [this,
         policy](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
          if (auto answer = certificate_from(ca_, call)) return answer;
          if (auto answer = the_credential(call)) return answer;
          return policy(call);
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

// The policy answer that `directive` makes, for an hour.
controlplane::Answer policy_answer(const nlohmann::json& directive) {
  kestro::PolicyResponse policy;
  policy.set_policy(directive.dump());
  auto answer = controlplane::Answer::reply(policy);
  answer.headers.emplace_back("cache-control", "max-age=3600");
  return answer;
}

// The client believes it speaks HTTPS to the host and port it opened the tunnel to: the request
// and its credential go there over TLS that the engine verifies, or nowhere. A Host that names
// another port of that host (none names 443) is refused as a host mismatch is, before the control
// plane is asked for the credential.
TEST_F(HostRoutingTest, ARequestFromADecryptedTunnelGoesToTheTunnelsHostAndPortOverTls) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:5 attempts:2");
  // The server workload over TLS, on a port of its own and, through a relay, on 443; and plain
  // listeners on 80 and on another port, which must receive nothing.
  TestHttpServer secure(ca_.issue_server({"nx.test"}, {"127.0.0.1"}));
  secure.set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "secure"); });
  TcpRelay https_port(secure.port(), 443);
  ASSERT_EQ(https_port.port(), 443);
  PlainListener plain_80(80);
  ASSERT_EQ(plain_80.port(), 80);
  PlainListener plain_other;

  // The tunnel's directive names no service endpoint: where the request goes is the engine's to
  // say. Every tunnel is decrypted.
  auto tunnel_directive = injecting(directive::base_directive(nullptr));
  tunnel_directive["clientWorkload"]["tls"] = true;
  ASSERT_NO_FATAL_FAILURE(start([&](const controlplane::RecordedCall& call) {
    return call.method == "GetPolicy" ? std::optional(policy_answer(tunnel_directive))
                                      : std::nullopt;
  }));

  const std::string port = std::to_string(secure.port());
  const std::string other = std::to_string(plain_other.port());
  struct Row {
    std::string path;
    std::string connect;  // the CONNECT authority
    std::string host;     // the Host inside the tunnel
    bool absolute = false;
    bool served = false;  // else refused as a host mismatch
  };
  // The refused rows first: none of them may make the engine ask for the credential.
  const std::vector<Row> refused = {
      // Without a port the Host names https's 443, not the tunnel's port (the fault sent this
      // to plain :80).
      {"/no-port-in-host", "nx.test:" + port, "nx.test"},
      // Another port of the tunnel's host (the fault sent this in clear text to that port).
      {"/other-port-in-host", "nx.test:" + port, "nx.test:" + other},
      {"/port-80-in-host", "nx.test:" + port, "NX.test:80"},
      {"/port-443-in-host", "nx.test:" + port, "nx.test:443"},
      {"/absolute-to-other-port", "nx.test:" + port, "nx.test:" + other, true},
  };
  const std::vector<Row> served = {
      {"/tunnel-port", "nx.test:" + port, "nx.test:" + port, false, true},
      {"/host-in-capitals", "nx.test:" + port, "NX.Test:" + port, false, true},
      // The scheme written inside the tunnel does not take the request out of TLS.
      {"/absolute-naming-http", "nx.test:" + port, "nx.test:" + port, true, true},
      {"/https-default-port", "nx.test:443", "nx.test", false, true},
      {"/connect-in-capitals", "NX.TEST:443", "nx.test:443", false, true},
  };
  const auto run = [&](const Row& row) {
    SCOPED_TRACE(row.path);
    const std::string target =
        row.absolute ? "http://" + row.host + row.path + "?q=1" : row.path + "?q=1";
    const auto reply = through_tunnel(
        proxy_port_, row.connect, "nx.test", roots_,
        "GET " + target + " HTTP/1.1\r\nHost: " + row.host + "\r\nConnection: close\r\n\r\n");
    if (row.served) {
      EXPECT_EQ(reply.status, 200) << notable_log(*host_);
      EXPECT_EQ(reply.body, "secure");
    } else {
      EXPECT_EQ(reply.status, 403) << notable_log(*host_);
      EXPECT_EQ(reply.body, kTunnelMismatch);
    }
  };
  for (const auto& row : refused) run(row);
  EXPECT_TRUE(control_plane_->calls("GetCredentials").empty())
      << "the credential was fetched for a refused request";
  for (const auto& row : served) run(row);

  // The server workload got each served request once, over TLS, with the credential and the
  // Host the client wrote; nothing else reached any listener.
  const auto requests = secure.requests();
  ASSERT_EQ(requests.size(), served.size()) << notable_log(*host_);
  for (std::size_t i = 0; i < served.size(); ++i) {
    SCOPED_TRACE(served[i].path);
    EXPECT_EQ(requests[i].target, served[i].path + "?q=1");
    EXPECT_EQ(requests[i].headers.get_all("authorization"), std::vector<std::string_view>{kBearer});
    EXPECT_EQ(requests[i].headers.get_all("host"), std::vector<std::string_view>{served[i].host});
  }
  EXPECT_EQ(https_port.stats().accepted, 2u);
  EXPECT_EQ(plain_80.connections(), 0u) << plain_80.received();
  EXPECT_EQ(plain_other.connections(), 0u) << plain_other.received();

  // The control plane was asked about nx.test alone, with the tunnel's port, and issued one
  // certificate for it whatever the case of the CONNECT.
  for (const auto& network : asked_networks(*control_plane_)) {
    EXPECT_EQ(network.value("targetHost", ""), "nx.test") << network.dump();
    const auto asked_port = network.value("targetPort", 0);
    EXPECT_TRUE(asked_port == secure.port() || asked_port == 443) << network.dump();
  }
  EXPECT_EQ(control_plane_->calls("GetCertificate").size(), 1u);

  // Each served request's events name nx.test and, for its answer, the port it went to. The
  // refused ones were answered by the engine: 403, from no server workload.
  const auto events = stop_host();
  for (const auto& row : served) {
    SCOPED_TRACE(row.path);
    const auto requested = events_for(events, row.path);
    ASSERT_EQ(requested.size(), 1u) << "no single request event";
    EXPECT_EQ(text_at(requested[0], "/network/serverWorkloadHost"), "nx.test");
    EXPECT_EQ(text_at(requested[0], "/outcome/result"), "Modified");
    const auto answered = answer_events(events, requested[0]);
    ASSERT_EQ(answered.size(), 1u) << "no single response event";
    EXPECT_EQ(text_at(answered[0], "/network/serverWorkloadHost"), "nx.test");
    EXPECT_EQ(number_at(answered[0], "/network/serverWorkloadPort"),
              row.connect.ends_with(":443") ? 443u : secure.port());
  }
  std::size_t refusals = 0;
  for (const auto& event : events) {
    if (number_at(event, "/application/http/httpResponseCode") != 403u) continue;
    ++refusals;
    EXPECT_EQ(text_at(event, "/network/serverWorkloadHost"), "nx.test") << event.dump();
    EXPECT_EQ(number_at(event, "/network/serverWorkloadPort"), std::nullopt) << event.dump();
    EXPECT_EQ(text_at(event, "/meta/severity"), "Error") << event.dump();
  }
  EXPECT_EQ(refusals, refused.size());
}

// A host name is the same name in any letter case (RFC 3986 3.2.2): the control plane is asked
// about it in lower case, so its policy for the name applies however the client wrote it, and one
// cache entry serves every spelling. The Host header goes on as the client wrote it.
TEST_F(HostRoutingTest, AHostNamePicksItsPolicyInAnyLetterCase) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:5 attempts:2");
  TestHttpServer server;
  server.set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "web"); });
  // A control plane that keeps its policies by host name, as written: web.internal's injects
  // the credential; any other name gets one that injects nothing.
  const auto web = injecting(directive_to("web.internal", server.port(), false));
  const auto nothing = directive_to("elsewhere.internal", server.port(), false);
  ASSERT_NO_FATAL_FAILURE(start([&](const controlplane::RecordedCall& call) {
    if (call.method != "GetPolicy") return std::optional<controlplane::Answer>();
    const auto request = nlohmann::json::parse(
        call.request_as<kestro::PolicyRequest>().client_request(), nullptr, false);
    const bool known =
        request.is_object() && text_at(request, "/network/targetHost") == "web.internal";
    return std::optional(policy_answer(known ? web : nothing));
  }));

  const std::string port = std::to_string(server.port());
  struct Row {
    std::string path;
    std::string start;  // the request line's target
    std::string host;
  };
  const std::vector<Row> rows = {
      {"/absolute-in-capitals", "http://WEB.INTERNAL:" + port, "WEB.INTERNAL:" + port},
      {"/origin-mixed-case", "", "Web.Internal:" + port},
      {"/lower-case", "http://web.internal:" + port, "web.internal:" + port},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto reply = reply_of(exchange_raw(proxy_port_, "GET " + row.start + row.path +
                                                              " HTTP/1.1\r\nHost: " + row.host +
                                                              "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(reply.status, 200) << notable_log(*host_);
    EXPECT_EQ(reply.body, "web");
  }

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), rows.size()) << notable_log(*host_);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(requests[i].target, rows[i].path);
    EXPECT_EQ(requests[i].headers.get_all("authorization"), std::vector<std::string_view>{kBearer});
    EXPECT_EQ(requests[i].headers.get_all("host"), std::vector<std::string_view>{rows[i].host});
  }
  // One question, in lower case, whose answer the cache kept for the other spellings.
  const auto networks = asked_networks(*control_plane_);
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks[0].value("targetHost", ""), "web.internal") << networks[0].dump();

  // Each request was changed (the credential injected); an event that names the host names it
  // in lower case (an origin-form request names none).
  const auto events = stop_host();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto requested = events_for(events, row.path);
    ASSERT_EQ(requested.size(), 1u) << "no single request event";
    EXPECT_EQ(text_at(requested[0], "/outcome/result"), "Modified");
    EXPECT_EQ(answer_events(events, requested[0]).size(), 1u) << "no single response event";
  }
  for (const auto& event : events) {
    const auto host = text_at(event, "/network/serverWorkloadHost");
    EXPECT_TRUE(host.empty() || host == "web.internal") << event.dump();
  }
}

// A port above 65535 names no port. The engine answers 400 and closes at once, before any
// policy, name lookup or connection: a port cut to 16 bits (65536 + U, 2^32 + U) would reach the
// listener at U, and a port dropped for a default would reach another one.
TEST(HostPortRangeTest, APortAbove65535Gets400AtOnceAndReachesNoOne) {
  const auto dir = temp_dir();
  TestCa ca;
  const auto roots = dir / "ca.pem";
  write_text(roots, ca.certificate_pem());
  PlainListener upstream;
  const auto u = upstream.port();
  auto control_plane =
      directive_control_plane(ca, injecting(directive_to("127.0.0.1", u, false)), the_credential);
  auto arguments = control_plane_host_arguments(*control_plane);
  arguments.insert(arguments.end(), {"--server-roots", roots.string()});
  HostProcess host(arguments, dir, {"SSL_CERT_FILE=" + roots.string()});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  const std::string plus_16 = std::to_string(65536u + u);
  const std::string plus_32 = std::to_string((std::uint64_t{1} << 32) + u);
  const auto get = [](std::string target, std::string host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  };
  struct Row {
    std::string name;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"target 65536 + U", get("http://127.0.0.1:" + plus_16 + "/t16", "127.0.0.1:" + plus_16)},
      {"target 2^32 + U", get("http://127.0.0.1:" + plus_32 + "/t32", "127.0.0.1:" + plus_32)},
      {"target 99999", get("http://127.0.0.1:99999/t99", "127.0.0.1:99999")},
      {"Host 65536 + U", get("/h16", "127.0.0.1:" + plus_16)},
      {"Host 2^32 + U", get("/h32", "127.0.0.1:" + plus_32)},
      {"Host with a sign", get("/hsign", "127.0.0.1:+" + plus_16)},
      {"IPv6 Host", get("/h6", "[::1]:" + plus_16)},
      {"CONNECT 65536 + U",
       "CONNECT 127.0.0.1:" + plus_16 + " HTTP/1.1\r\nHost: 127.0.0.1:" + plus_16 + "\r\n\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(exchange_raw(proxy_port, row.bytes), kBadRequest) << notable_log(host);
  }
  EXPECT_EQ(upstream.connections(), 0u) << upstream.received();
  EXPECT_TRUE(control_plane->calls("GetPolicy").empty());

  // An absolute-form target's authority takes the place of Host: a bad port there is no matter.
  const auto served =
      reply_of(exchange_raw(proxy_port, "GET http://127.0.0.1:" + std::to_string(u) +
                                            "/served HTTP/1.1\r\nHost: 127.0.0.1:" + plus_16 +
                                            "\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(served.status, 200) << notable_log(host);
  EXPECT_EQ(served.body, "plain");
  EXPECT_EQ(upstream.connections(), 1u);
  EXPECT_NE(upstream.received().find("GET /served HTTP/1.1\r\n"), std::string::npos)
      << upstream.received();
  std::string received = upstream.received();
  for (char& c : received) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(received.find("\r\nauthorization: bearer " + std::string(kSecret) + "\r\n"),
            std::string::npos)
      << upstream.received();

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << notable_log(host);
  // The refused heads made no event; the served request did.
  const auto events = reported_events(*control_plane);
  for (const auto path : {"/t16", "/t32", "/t99", "/h16", "/h32", "/hsign", "/h6"}) {
    EXPECT_TRUE(events_for(events, path).empty()) << path;
  }
  EXPECT_FALSE(events_for(events, "/served").empty());
  for (const auto& event : events) {
    EXPECT_EQ(event.dump().find(kSecret), std::string::npos) << "an event holds the credential";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
