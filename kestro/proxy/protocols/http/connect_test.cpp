// Decrypted tunnels opened by CONNECT on a served loopback connection: the directive comes from the
// in-process control plane (real gRPC through the production client), the handshake is a real one
// with a client whose every byte the test controls, and time is a manual clock.
#include "kestro/proxy/protocols/http/connect.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kestro/aws/crypto.hpp"
#include "kestro/proxy/protocols/http/engine_answers.hpp"
#include "kestro/proxy/protocols/http/request_service.hpp"
#include "kestro/proxy/protocols/http/trust_anchors.hpp"
#include "kestro/proxy/tls_decryption/key_pairs.hpp"
#include "kestro/testing/aws/signature_check.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy/event_sending/event_queue_inspection.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"
#include "kestro/testing/proxy/tls/tls_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

using core::log::Level;
using testing_support::eventually;
using testing_support::ServedConnection;

constexpr std::string_view kConnectTarget = "kestro_proxy::protocols::http::connect";

// Keeps the target of the tunnel it is asked to start.
class RecordingUpgrader final : public ConnectionUpgrading {
 public:
  explicit RecordingUpgrader(std::optional<TunnelTarget>& started) : started_(started) {}
  std::unique_ptr<ConnectionTakeover> upgrade_on(TunnelTarget target,
                                                 shared::SteeringMode) override {
    started_ = std::move(target);
    return nullptr;
  }

 private:
  std::optional<TunnelTarget>& started_;
};

// The CONNECT target as the request service reads it and hands it on: the tunnel's host is a
// host, so an IPv6 literal loses its brackets (and takes its standard text form) while a name or
// an IPv4 address stays as written.
TEST(ConnectMethodHandler, TheTunnelGoesToTheTargetsHostAndPort) {
  struct Case {
    std::string target;
    unsigned status;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"[::1]:9443", 200, "::1", 9443},
      {"[::ffff:1.2.3.4]:443", 200, "::ffff:1.2.3.4", 443},
      {"[2001:DB8:0:0::1]:8443", 200, "2001:db8::1", 8443},
      {"192.0.2.7:443", 200, "192.0.2.7", 443},
      // A host name is the same name in any letter case; the tunnel names it in lower case.
      {"API.example.test:5432", 200, "api.example.test", 5432},
      {"[::1]", 400, "", 0},
      {"[::1]:", 400, "", 0},
      {"::1:443", 400, "", 0},
  };
  ConnectionServices services;
  ConnectionValues plain;
  plain.services = &services;
  const boost::asio::ip::tcp::endpoint client(boost::asio::ip::make_address("192.0.2.50"), 50000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpRequest request;
    request.head.method(boost::beast::http::verb::connect);
    request.head.target(c.target);
    request.head.version(11);
    const auto host = requested_host(request, plain);
    std::optional<TunnelTarget> started;
    const auto response = kestro::testing::run(ConnectMethodHandler().handle_connect_method(
        std::move(request), std::make_unique<RecordingUpgrader>(started), client,
        host.value_or(std::string()), shared::SteeringMode::Explicit));
    EXPECT_EQ(response.head.result_int(), c.status);
    if (c.status != 200) {
      EXPECT_FALSE(started.has_value());
      continue;
    }
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->host, c.host);
    EXPECT_EQ(started->port, c.port);
    EXPECT_EQ(started->client_socket_addr, client);
  }
}

// The control plane asks for decryption of `host`, whose key pair is already in the process-wide
// cache, so the tunnel asks for no certificate.
class DecryptedTunnelTest : public resolvers::testing::ControlPlaneTest {
 protected:
  void decrypt(const std::string& host) {
    host_ = host;
    fake_.answer_always("GetPolicy", resolvers::testing::policy_answer(
                                         kestro::testing::directive::with_client_workload_tls(
                                             resolvers::testing::directive_for(host)),
                                         "60"));
    const kestro::testing::TestCa ca("Kestro Test Tunnel CA");
    const auto issued = ca.issue_server({host}, {});
    auto pair = tls::test::tls_key_pair(tls::test::pem_chain_to_der(issued.chain_pem),
                                        tls::test::pem_key_to_pkcs8_der(issued.private_key_pem));
    auto cached = kestro::testing::run(
        tls_decryption::cache_key_pair(tls_decryption::key_pair_cache(), host, std::move(pair)));
    ASSERT_TRUE(cached.has_value()) << cached.error().message();
  }

  ConnectionServices services() {
    ConnectionServices made;
    made.control_plane_client = client_;
    made.directive_cache = enabled_cache();
    made.event_queue = queue_;
    return made;
  }

  // Opens the tunnel, with `ahead` sent right behind the CONNECT request, and waits until its
  // handshake is under way: the tunnel's deadline is parked on the clock beside the idle watcher
  // of the connection that carried the CONNECT.
  void open_tunnel(ServedConnection& served, std::string_view ahead) {
    // A read that never ends fails the test instead of hanging it.
    timeval limit{30, 0};
    ::setsockopt(served.client().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    served.send(fmt::format("CONNECT {0}:443 HTTP/1.1\r\nHost: {0}:443\r\n\r\n{1}", host_, ahead));
    ASSERT_EQ(served.read_head(), "HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return tunnel_clock_->sleepers() == 2; }));
  }

  std::string failure_line(std::string_view error) const {
    return fmt::format("Failed to decrypt stream. Error {}", error);
  }

  std::string host_;
  // The texts the connection's events left in its queue, in order.
  std::vector<std::string> events() const { return kestro::testing::run(queued_texts(*queue_)); }

  std::shared_ptr<event_sending::EventQueue> queue_ = std::make_shared<event_sending::EventQueue>();
  std::shared_ptr<core::ManualClock> tunnel_clock_ = std::make_shared<core::ManualClock>();
};

TEST_F(DecryptedTunnelTest, AHandshakeThatStallsIsClosedAtTheIdleTimeOut) {
  tls::test::MemoryTlsClient client({});
  const std::string hello = client.client_hello();
  struct Case {
    const char* name;
    std::string ahead;  // sent with the CONNECT request
    std::string after;  // sent once the tunnel is open
  };
  const std::vector<Case> cases = {
      {"nothing", "", ""},
      {"half a ClientHello", "", hello.substr(0, hello.size() / 2)},
      {"half a ClientHello behind the CONNECT", hello.substr(0, hello.size() / 2), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decrypt(fmt::format("stalled-{}.tunnel.test", n++));
    kestro::testing::LogCapture logs;
    ServedConnection served(tunnel_clock_, services());
    open_tunnel(served, c.ahead);
    if (!c.after.empty()) served.send(c.after);

    tunnel_clock_->advance(std::chrono::seconds(3600));
    EXPECT_TRUE(served.closed_by_engine());
    const std::string error = "TLS handshake timed out after 3600 seconds";
    EXPECT_TRUE(eventually(
        [&] { return logs.contains(Level::Error, kConnectTarget, failure_line(error)); }));
    ASSERT_TRUE(eventually([&] { return queue_->size_now() > 0; }));
    const auto event = nlohmann::json::parse(events().back());
    EXPECT_EQ(event["outcome"]["reason"], "Failed to decrypt, " + error) << event.dump();
    served.wait_done();
    tunnel_clock_->drop_sleepers();
  }
}

TEST_F(DecryptedTunnelTest, AHandshakeThatFinishesInTimeIsServedPastItsDeadline) {
  decrypt("in-time.tunnel.test");
  kestro::testing::LogCapture logs;
  ServedConnection served(tunnel_clock_, services());
  tls::test::ClientOptions options;
  options.request = fmt::format("GET /in-time HTTP/1.1\r\nHost: {}\r\n\r\n", host_);
  options.reply_size = 9;
  tls::test::MemoryTlsClient client(options);
  const std::string hello = client.client_hello();
  open_tunnel(served, "");
  served.send(hello.substr(0, 10));
  // One second short of the time-out the client goes on, and the handshake completes.
  tunnel_clock_->advance(std::chrono::seconds(3599));
  auto outcome =
      std::async(std::launch::async, [&] { return client.run(served.client(), hello.substr(10)); });
  // The deadline passes while the request is served: nothing of the handshake's time-out is left.
  ASSERT_TRUE(eventually([&] { return tunnel_clock_->sleepers() >= 3; }));
  tunnel_clock_->advance(std::chrono::seconds(2));
  const auto result = outcome.get();
  ASSERT_TRUE(result.handshake_done) << result.error;
  EXPECT_TRUE(result.reply.starts_with("HTTP/1.1 ")) << result.error;
  for (const auto& event : events()) {
    EXPECT_EQ(event.find("Failed to decrypt"), std::string::npos) << event;
  }
  for (const auto& record : logs.records_for(kConnectTarget)) {
    EXPECT_EQ(record.message.find("Failed to decrypt"), std::string::npos) << record.message;
  }
  served.client().close();
  tunnel_clock_->drop_sleepers();
}

// A decrypted tunnel to a loopback HTTPS server workload, whose directive puts a credential in a
// header; the client's TLS client is a real one.
class TunnelToServerTest : public resolvers::testing::ControlPlaneTest {
 protected:
  static constexpr std::string_view kCredential = "tunnel-connect-secret-4c1e9a";

  void SetUp() override {
    ControlPlaneTest::SetUp();
    previous_anchors_ = kestro::testing::run(server_trust_anchors());
    auto anchors = ServerTrustAnchors::from_pem(ca_.certificate_pem());
    ASSERT_TRUE(anchors.has_value()) << anchors.error().message();
    kestro::testing::run(install_server_trust_anchors(*anchors));
    server_.set_handler([](const kestro::testing::RecordedRequest&) {
      return kestro::testing::ScriptedReply::text(200, "served");
    });
    fake_.answer_always("GetPolicy",
                        resolvers::testing::policy_answer(
                            kestro::testing::directive::with_inject(
                                kestro::testing::directive::with_client_workload_tls(
                                    resolvers::testing::directive_for("127.0.0.1", server_.port())),
                                inject()),
                            "60"));
    fake_.answer_always("GetCredentials",
                        resolvers::testing::credentials_answer(credentials(), "60"));
    const auto issued = ca_.issue_server({}, {"127.0.0.1"});
    auto pair = tls::test::tls_key_pair(tls::test::pem_chain_to_der(issued.chain_pem),
                                        tls::test::pem_key_to_pkcs8_der(issued.private_key_pem));
    auto cached = kestro::testing::run(tls_decryption::cache_key_pair(
        tls_decryption::key_pair_cache(), "127.0.0.1", std::move(pair)));
    ASSERT_TRUE(cached.has_value()) << cached.error().message();
  }

  void TearDown() override {
    kestro::testing::run(install_server_trust_anchors(previous_anchors_));
    ControlPlaneTest::TearDown();
  }

  // What the directive injects, and the credentials the control plane gives for it.
  virtual nlohmann::json inject() const {
    nlohmann::json http = nlohmann::json::object();
    http["headers"] = nlohmann::json::array(
        {{{"Authorization", "Bearer $TUNNEL_CONNECT_TOKEN"}, {"action", "replace"}}});
    nlohmann::json made = nlohmann::json::object();
    made["http"] = http;
    return made;
  }
  virtual nlohmann::json credentials() const {
    return nlohmann::json::array({{{"name", "TUNNEL_CONNECT_TOKEN"}, {"value", kCredential}}});
  }

  ConnectionServices services() {
    ConnectionServices made;
    made.control_plane_client = client_;
    made.directive_cache = enabled_cache();
    made.event_queue = queue_;
    return made;
  }

  std::string authority() const { return fmt::format("127.0.0.1:{}", server_.port()); }

  // Opens a tunnel to the server workload on `served` and completes the TLS handshake in it.
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> open_tunnel(
      ServedConnection& served) {
    // A read that never ends fails the test instead of hanging it.
    timeval limit{30, 0};
    ::setsockopt(served.client().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    served.send(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority()));
    EXPECT_EQ(served.read_head(), "HTTP/1.1 200 OK\r\n\r\n");
    auto tls = std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>>(
        served.client(), tls_client_);
    boost::system::error_code ec;
    tls->handshake(boost::asio::ssl::stream_base::client, ec);
    EXPECT_FALSE(ec) << ec.message();
    return tls;
  }

  std::vector<std::string> events() const { return kestro::testing::run(queued_texts(*queue_)); }

  kestro::testing::TestCa ca_{"Kestro Test Tunnel CA"};
  kestro::testing::TestHttpServer server_{ca_.issue_server({"localhost"}, {"127.0.0.1"})};
  std::shared_ptr<const ServerTrustAnchors> previous_anchors_;
  boost::asio::ssl::context tls_client_{boost::asio::ssl::context::tls_client};
  std::shared_ptr<event_sending::EventQueue> queue_ = std::make_shared<event_sending::EventQueue>();
};

TEST_F(TunnelToServerTest, AConnectInsideTheTunnelGetsTheEngines400AndTheCloseAndGoesNowhere) {
  const std::string connect = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"to the tunnel's own host", connect},
      {"to another host, with a body",
       "CONNECT elsewhere.test:443 HTTP/1.1\r\nHost: elsewhere.test:443\r\n"
       "Content-Length: 5\r\n\r\nhello"},
      {"followed by a pipelined request",
       connect + fmt::format("GET /pipelined HTTP/1.1\r\nHost: {}\r\n\r\n", authority())},
  };
  std::size_t events_before = 0;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    kestro::testing::LogCapture logs;
    ServedConnection served(core::system_clock(), services());
    auto tls = open_tunnel(served);
    boost::asio::write(*tls, boost::asio::buffer(bytes));

    // Exactly the engine's refusal, then the end of the decrypted connection.
    std::string received;
    std::promise<boost::system::error_code> ended;
    boost::asio::async_read(
        *tls, boost::asio::dynamic_buffer(received),
        [&ended](const boost::system::error_code& ec, std::size_t) { ended.set_value(ec); });
    auto end = ended.get_future();
    // A bound against a connection the engine keeps open, not a measure.
    if (end.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      served.client().close();
      end.wait();
      ADD_FAILURE() << "the engine kept the connection open after: " << received;
      continue;
    }
    const auto ec = end.get();
    EXPECT_EQ(received, detail::kBadRequest);
    EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
    EXPECT_TRUE(logs.contains(Level::Warn, "kestro_proxy::protocols::http",
                              "HTTP/1.1 serve connection failed: CONNECT is not served inside a "
                              "decrypted tunnel"));

    // Nothing reached the server workload, and no credential was asked for.
    EXPECT_EQ(server_.connections_accepted(), 0u);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(fake_.calls("GetCredentials").empty());

    // One event, the engine's answer, that says why.
    const auto texts = events();
    ASSERT_EQ(texts.size(), events_before + 1);
    events_before = texts.size();
    const auto event = nlohmann::json::parse(texts.back());
    EXPECT_EQ(event["meta"]["eventType"], "http.response") << event.dump();
    EXPECT_EQ(event["application"]["http"]["httpResponseCode"], 400);
    EXPECT_EQ(event["outcome"]["reason"], "CONNECT is not served inside a decrypted tunnel");
    EXPECT_EQ(event["outcome"]["result"], "Error");
    EXPECT_EQ(event["meta"]["severity"], "Error");
    EXPECT_EQ(event["network"]["serverWorkloadHost"], "127.0.0.1");
    EXPECT_EQ(event["network"]["serverWorkloadIP"], nullptr);
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find(kCredential), std::string::npos) << record.message;
    }
  }

  // The same tunnel serves an ordinary request, with the credential, to that server workload.
  ServedConnection served(core::system_clock(), services());
  auto tls = open_tunnel(served);
  boost::asio::write(*tls, boost::asio::buffer(fmt::format(
                               "GET /after HTTP/1.1\r\nHost: {}\r\n\r\n", authority())));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> response;
  boost::beast::http::read(*tls, buffer, response);
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "served");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/after");
  const std::string bearer = "Bearer " + std::string(kCredential);
  EXPECT_EQ(requests[0].headers.get_all("authorization"), std::vector<std::string_view>{bearer});
  for (const auto& text : events()) EXPECT_EQ(text.find(kCredential), std::string::npos);
}

// The same tunnel to a server workload that S3 stands for: the directive signs for "s3".
class S3TunnelTest : public TunnelToServerTest {
 protected:
  static constexpr std::string_view kAccessKeyId = "AKIDS3TUNNEL7E2D";
  static constexpr std::string_view kSecretKey = "s3-tunnel-secret-key-wJalrXUtnFEMI/K7MDENG";
  static constexpr std::string_view kSessionToken = "s3-tunnel-session-token-FwoGZXIvYXdz";
  static constexpr std::string_view kRegion = "eu-west-1";

  nlohmann::json inject() const override {
    return {{"http",
             {{"signature",
               {{"aws",
                 {{"version", "4"},
                  {"serviceName", "s3"},
                  {"region", kRegion},
                  {"accessKeyId", "$S3_TUNNEL_AK"},
                  {"secretAccessKey", "$S3_TUNNEL_SK"},
                  {"sessionToken", "$S3_TUNNEL_ST"}}}}}}}};
  }
  nlohmann::json credentials() const override {
    return nlohmann::json::array({{{"name", "S3_TUNNEL_AK"}, {"value", kAccessKeyId}},
                                  {{"name", "S3_TUNNEL_SK"}, {"value", kSecretKey}},
                                  {{"name", "S3_TUNNEL_ST"}, {"value", kSessionToken}}});
  }
};

// PutObject as the AWS CLI sends it through a decrypted tunnel, and the same without a stated
// payload hash: what the server workload receives carries a signature that holds the way S3
// checks it, recomputed by botocore's S3 signer from the received request alone.
TEST_F(S3TunnelTest, APutObjectArrivesWithASignatureThatS3Accepts) {
  const auto python = kestro::testing::aws::botocore_python();
  if (!python) GTEST_SKIP() << "no python3 with botocore (Debian package python3-botocore)";
  struct Case {
    std::string path;
    std::optional<std::string> stated;
  };
  const std::vector<Case> cases = {
      {"/bucket/dir/k5%20file.txt", "UNSIGNED-PAYLOAD"},
      {"/bucket/a//b/../c", std::nullopt},
  };
  ServedConnection served(core::system_clock(), services());
  auto tls = open_tunnel(served);
  const std::string body = "object bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string head = fmt::format(
        "PUT {0} HTTP/1.1\r\nHost: {1}\r\nContent-Type: text/plain\r\nContent-Length: "
        "{2}\r\nUser-Agent: aws-cli/2.15.0\r\nX-Amz-Date: 20200101T000000Z\r\n"
        "Authorization: AWS4-HMAC-SHA256 Credential=CLIENT/20200101/eu-west-1/s3/aws4_request, "
        "SignedHeaders=host, Signature=00\r\n",
        c.path, authority(), body.size());
    if (c.stated) head += "x-amz-content-sha256: " + *c.stated + "\r\n";
    boost::asio::write(*tls, boost::asio::buffer(head + "\r\n" + body));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> response;
    boost::beast::http::read(*tls, buffer, response);
    ASSERT_EQ(response.result_int(), 200);

    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    const auto& received = requests.back();
    EXPECT_EQ(received.target, c.path);
    EXPECT_EQ(received.body, body);
    const std::string hash = kestro::aws::hex_encode(kestro::aws::sha256(body));
    EXPECT_EQ(received.headers.get_all("x-amz-content-sha256"),
              std::vector<std::string_view>{c.stated.value_or(hash)});
    const auto authorizations = received.headers.get_all("authorization");
    ASSERT_EQ(authorizations.size(), 1u);
    const auto authorization = kestro::testing::aws::parse_authorization(authorizations.front());
    const auto dates = received.headers.get_all("x-amz-date");
    ASSERT_EQ(dates.size(), 1u);

    const auto body_file = std::filesystem::temp_directory_path() /
                           ("kestro-s3-tunnel-body-" + std::to_string(::getpid()));
    std::ofstream(body_file, std::ios::binary) << received.body;
    kestro::testing::aws::BotocoreInput input;
    input.method = received.method;
    input.url = "https://" + authority() + received.target;
    for (const auto& name : authorization.signed_headers) {
      const auto values = received.headers.get_all(name);
      ASSERT_EQ(values.size(), 1u) << name;
      input.headers.emplace_back(name, std::string(values.front()));
    }
    input.body_file = body_file.string();
    input.amz_date = std::string(dates.front());
    input.access_key = kAccessKeyId;
    input.secret_key = kSecretKey;
    input.session_token = kSessionToken;
    input.service = "s3";
    input.region = kRegion;
    const auto s3 = kestro::testing::aws::botocore_s3_signing(*python, input);
    std::filesystem::remove(body_file);
    EXPECT_EQ(s3.failure, "");
    EXPECT_EQ(s3.authorization, authorizations.front());
    EXPECT_EQ(s3.content_sha256, c.stated.value_or(hash));
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
