// Decrypted tunnels opened by CONNECT on a served loopback connection: the directive comes from the
// in-process control plane (real gRPC through the production client), the handshake is a real one
// with a client whose every byte the test controls, and time is a manual clock.
#include "kestro/proxy/protocols/http/connect.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kestro/proxy/protocols/http/request_service.hpp"
#include "kestro/proxy/tls_decryption/key_pairs.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/test_ca.hpp"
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
  std::vector<std::string> events() const { return kestro::testing::run(queue_->contents()); }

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

}  // namespace
}  // namespace kestro::proxy::protocols::http
