// The CONNECT handling's side of the upgrade, seen through a double of the upgrade: exactly what
// the handling asks it for, that a target without host or port asks it for nothing, and upgrades
// whose takeover never runs (the connection ended before the answer, or there was none).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/http/connect.hpp"
#include "kestro/proxy/protocols/http/serving.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/connect_mocks.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::tcp_passthrough {

// Readable expectations in gMock's failure messages.
static void PrintTo(const TunnelTarget& target, std::ostream* os) {
  *os << "TunnelTarget{" << target.host << ", " << target.client_socket_addr << ", " << target.port
      << "}";
}

}  // namespace kestro::proxy::protocols::tcp_passthrough

namespace kestro::proxy::protocols::http {
namespace {

namespace ip = boost::asio::ip;
using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::StrictMock;
using testing_support::ServedConnection;

// What became of a takeover.
struct TakeoverFate {
  std::atomic<bool> taken{false};
  std::atomic<bool> gone{false};
};

class RecordingTakeover final : public ConnectionTakeover {
 public:
  explicit RecordingTakeover(std::shared_ptr<TakeoverFate> fate) : fate_(std::move(fate)) {}
  ~RecordingTakeover() override { fate_->gone = true; }
  void take_over(shared::ProxyStream stream, std::shared_ptr<shared::TunnelStop>) override {
    fate_->taken = true;
    stream.close();
  }

 private:
  std::shared_ptr<TakeoverFate> fate_;
};

// An upgrade double whose end the test sees: the handling must not keep it.
class WatchedUpgrading final : public StrictMock<MockConnectionUpgrading> {
 public:
  explicit WatchedUpgrading(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
  ~WatchedUpgrading() override { *gone_ = true; }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

HttpRequest connect_request(std::string_view target) {
  return filters::testing::make_request(beast_http::verb::connect, target, {{"Host", target}});
}

ip::tcp::endpoint endpoint(std::string_view address, std::uint16_t port) {
  return {ip::make_address(address), port};
}

void expect_empty_answer(const HttpResponse& response, unsigned status) {
  EXPECT_EQ(response.head.result_int(), status);
  EXPECT_EQ(response.head.version(), 11u);
  EXPECT_EQ(response.head.begin(), response.head.end()) << "no header fields";
  EXPECT_FALSE(response.body.is_streaming());
  EXPECT_EQ(response.body.bytes(), "");
}

TEST(ConnectMethodHandlerTest, HandsTheUpgradeExactlyTheTunnelTargetAndSteeringMode) {
  struct Case {
    std::string_view name;
    std::string_view target;
    // The requested host that the request service passes in; the handling never reads it from
    // the target itself.
    std::string host;
    ip::tcp::endpoint client;
    shared::SteeringMode steering_mode;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"name and port", "db.internal:5432", "db.internal", endpoint("10.1.2.3", 40000),
       shared::SteeringMode::Explicit, 5432},
      {"IPv6 literal, transparent", "[2001:db8::7]:443", "[2001:db8::7]",
       endpoint("2001:db8::1", 50000), shared::SteeringMode::Transparent, 443},
      {"name that begins like an address", "10.0.0.1.nip.io:8443", "10.0.0.1.nip.io",
       endpoint("127.0.0.1", 1), shared::SteeringMode::Explicit, 8443},
      {"highest port", "h.test:65535", "h.test", endpoint("192.0.2.9", 65535),
       shared::SteeringMode::Transparent, 65535},
      {"the host passed in wins", "h.test:443", "requested.test", endpoint("127.0.0.1", 2),
       shared::SteeringMode::Explicit, 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upgrader_gone = std::make_shared<std::atomic<bool>>(false);
    auto upgrader = std::make_unique<WatchedUpgrading>(upgrader_gone);
    auto fate = std::make_shared<TakeoverFate>();
    ConnectionTakeover* handed_out = nullptr;
    EXPECT_CALL(*upgrader, upgrade_on(AllOf(Field(&TunnelTarget::host, c.host),
                                            Field(&TunnelTarget::client_socket_addr, c.client),
                                            Field(&TunnelTarget::port, c.port)),
                                      c.steering_mode))
        .WillOnce([&](TunnelTarget, shared::SteeringMode) {
          auto takeover = std::make_unique<RecordingTakeover>(fate);
          handed_out = takeover.get();
          return takeover;
        });

    const auto response = kestro::testing::run(ConnectMethodHandler().handle_connect_method(
        connect_request(c.target), std::move(upgrader), c.client, c.host, c.steering_mode));

    expect_empty_answer(response, 200);
    // The answer carries the upgrade's own takeover, untouched until the answer is written; the
    // upgrade itself is let go.
    ASSERT_NE(handed_out, nullptr);
    EXPECT_EQ(response.takeover.get(), handed_out);
    EXPECT_FALSE(fate->taken);
    EXPECT_FALSE(fate->gone);
    EXPECT_TRUE(*upgrader_gone);
  }
}

TEST(ConnectMethodHandlerTest, ATargetWithoutHostOrPortIsRefusedWithoutAnUpgrade) {
  for (const std::string_view target :
       {"h.test", "h.test:", ":443", "h.test:65536", "h.test:44x", "/path", "*"}) {
    SCOPED_TRACE(target);
    auto upgrader_gone = std::make_shared<std::atomic<bool>>(false);
    // Strict, with no expectation: any upgrade fails the test.
    auto upgrader = std::make_unique<WatchedUpgrading>(upgrader_gone);

    const auto response = kestro::testing::run(ConnectMethodHandler().handle_connect_method(
        connect_request(target), std::move(upgrader), endpoint("127.0.0.1", 3), "h.test",
        shared::SteeringMode::Explicit));

    expect_empty_answer(response, 400);
    EXPECT_EQ(response.takeover, nullptr);
    EXPECT_TRUE(*upgrader_gone);
  }
}

TEST(ConnectUpgradeServedTest, ATakeoverWhoseConnectionEndedFirstIsDroppedUnused) {
  const kestro::testing::LogCapture logs;
  auto& io = kestro::testing::test_runtime().io_context();
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  ip::tcp::socket accepted(io);
  acceptor.accept(accepted);
  ConnectionServices services;
  services.event_queue = std::make_shared<event_sending::EventQueue>();
  ConnectionValues values;
  values.services = &services;
  values.client_socket_addr = client.local_endpoint();
  values.proxy_port = acceptor.local_endpoint().port();
  values.connection_id = "connection-1";

  // The client sends its CONNECT and resets the connection before the engine reads a byte: the
  // upgrade is asked for and its takeover comes back with the answer, but the connection has
  // ended before the 200 can be written.
  boost::asio::write(client, boost::asio::buffer(std::string_view(
                                 "CONNECT db.test:5432 HTTP/1.1\r\nHost: db.test:5432\r\n\r\n")));
  client.set_option(ip::tcp::socket::linger(true, 0));
  client.close();
  boost::asio::co_spawn(boost::asio::make_strand(io),
                        serve_connection_with_upgrades(shared::ProxyStream(std::move(accepted)),
                                                       std::move(values), core::system_clock()),
                        boost::asio::use_future)
      .get();

  // The takeover was let go without taking the connection over.
  EXPECT_TRUE(logs.contains(core::log::Level::Error, "kestro_proxy::protocols::http::connect",
                            "Transition to tunneled connection failed: the connection ended "
                            "before the tunnel's answer was written"))
      << ::testing::PrintToString(logs.records());
  for (const auto& record : logs.records_for("kestro_proxy::protocols::http::connect")) {
    EXPECT_FALSE(record.message.starts_with("Directive request: ")) << "no tunnel started";
  }
}

TEST(ConnectUpgradeServedTest, AConnectAnsweredWithoutATakeoverLeavesTheConnectionToTheEngine) {
  ServedConnection served;
  // Without a port there is no tunnel, so no takeover comes with the answer.
  served.send("CONNECT db.test HTTP/1.1\r\nHost: db.test\r\n\r\n");
  const auto answer = served.read_response();
  EXPECT_EQ(answer.result_int(), 400);
  EXPECT_EQ(answer.body(), "");
  // Nobody took the connection over: what the client sends next is read as HTTP, and the start
  // of a TLS handshake is no request.
  served.send(std::string_view("\x16\x03\x01\x00\x2f\x01\x00\x00\x2b\x03\x03", 11));
  served.client().shutdown(ip::tcp::socket::shutdown_send);
  EXPECT_EQ(served.read_response().result_int(), 400);
  EXPECT_TRUE(served.closed_by_engine());
  served.wait_done();
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
