// A served connection end to end on loopback: a raw client socket, the engine serving it on the
// test runtime, and a real server workload behind it.
#include "kestro/proxy/protocols/http/serving.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <future>

#include "kestro/core/clock.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using core::log::Level;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http";

// Accepts one client connection and serves it on the test runtime; `done` is ready when the
// serving has ended.
class ServedConnection {
 public:
  explicit ServedConnection(std::shared_ptr<core::Clock> clock = core::system_clock()) {
    auto& io = testing::test_runtime().io_context();
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    ConnectionValues values;
    values.services = &services_;
    values.client_socket_addr = accepted.remote_endpoint();
    values.proxy_port = acceptor.local_endpoint().port();
    values.connection_id = "connection-1";
    done_ = asio::co_spawn(asio::make_strand(io),
                           serve_connection_with_upgrades(shared::ProxyStream(std::move(accepted)),
                                                          std::move(values), std::move(clock)),
                           asio::use_future);
  }

  tcp::socket& client() { return client_; }

  void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

  beast_http::response<beast_http::string_body> read_response() {
    beast_http::response<beast_http::string_body> response;
    beast_http::read(client_, buffer_, response);
    return response;
  }

  // True when the engine closed the connection (the client reads the end of the stream).
  bool closed_by_engine() {
    char byte;
    boost::system::error_code ec;
    client_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  void wait_done() { done_.get(); }

 private:
  ConnectionServices services_;
  tcp::socket client_{testing::test_runtime().io_context()};
  boost::beast::flat_buffer buffer_;
  std::future<void> done_;
};

std::string get(std::string_view target, std::string_view host, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target, host, extra);
}

TEST(ServingTest, ForwardsAbsoluteFormRequestsOnOneKeptAliveConnection) {
  testing::TestHttpServer server;
  server.on("/a", testing::ScriptedReply::text(200, "first"));
  server.on("/b", testing::ScriptedReply::redirect(302, "http://elsewhere.test/"));
  ServedConnection served;
  const std::string host = fmt::format("127.0.0.1:{}", server.port());

  served.send(get(server.url("/a?x=1"), host));
  auto first = served.read_response();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "first");

  // A redirect is the client's answer, not something the engine follows.
  served.send(get(server.url("/b"), host));
  auto second = served.read_response();
  EXPECT_EQ(second.result_int(), 302);
  EXPECT_EQ(second[beast_http::field::location], "http://elsewhere.test/");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Origin form toward the server workload, query and Host kept; a new connection each time.
  EXPECT_EQ(requests[0].target, "/a?x=1");
  EXPECT_EQ(requests[0].headers.get("host"), host);
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(ServingTest, PipelinedRequestsAreAnsweredInOrder) {
  testing::TestHttpServer server;
  server.on("/1", testing::ScriptedReply::text(200, "one"));
  server.on("/2", testing::ScriptedReply::text(200, "two"));
  ServedConnection served;
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  served.send(get(server.url("/1"), host) + get(server.url("/2"), host));
  EXPECT_EQ(served.read_response().body(), "one");
  EXPECT_EQ(served.read_response().body(), "two");
}

TEST(ServingTest, ChunkedRequestBodyReachesTheServerWorkload) {
  testing::TestHttpServer server;
  server.on("/upload", testing::ScriptedReply::text(201, "stored"));
  ServedConnection served;
  served.send(
      fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                  server.url("/upload"), server.port()));
  auto response = served.read_response();
  EXPECT_EQ(response.result_int(), 201);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "hello world");
}

TEST(ServingTest, UnreachableServerWorkloadGets504AndTheConnectionStays) {
  // A port that nothing listens on: bind, note it, close.
  std::uint16_t port;
  {
    tcp::acceptor probe(testing::test_runtime().io_context(),
                        tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  testing::LogCapture logs;
  ServedConnection served;
  served.send(get(fmt::format("http://127.0.0.1:{}/", port), fmt::format("127.0.0.1:{}", port)));
  auto response = served.read_response();
  EXPECT_EQ(response.result_int(), 504);
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(response[beast_http::field::content_length], "0");
  bool logged = false;
  for (const auto& record : logs.records_for("kestro_proxy::protocols::http::filters")) {
    logged |= record.level == Level::Error &&
              record.message.starts_with(
                  "Error occurred while attempting to connect to the server workload error trying "
                  "to connect: tcp connect error:");
  }
  EXPECT_TRUE(logged);
  // Still serving: a second request gets its answer too.
  served.send(get(fmt::format("http://127.0.0.1:{}/", port), fmt::format("127.0.0.1:{}", port)));
  EXPECT_EQ(served.read_response().result_int(), 504);
}

TEST(ServingTest, ConnectionFailuresAndCleanEndsAreLoggedAsTheyAre) {
  struct Case {
    std::string bytes;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 serve connection failed: invalid HTTP version parsed (found HTTP2 preface)"},
      {"GET / HTTP/1.1\r\nHost: a\r\nBroken header\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    testing::LogCapture logs;
    ServedConnection served;
    if (!c.bytes.empty()) served.send(c.bytes);
    served.client().shutdown(tcp::socket::shutdown_send);
    served.wait_done();
    const auto warnings = logs.records_for(std::string(kTarget));
    if (c.bytes.empty()) {
      // The client went away without a request: a clean end.
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, Level::Warn);
      EXPECT_TRUE(warnings[0].message.starts_with("HTTP/1.1 serve connection failed: "));
      if (c.warning) {
        EXPECT_EQ(warnings[0].message, *c.warning);
      }
    }
  }
}

TEST(ServingTest, IdleConnectionClosesOneSecondAfterTheTimeOutWithTheConfiguredSeconds) {
  auto clock = std::make_shared<core::ManualClock>();
  testing::LogCapture logs;
  ServedConnection served(clock);
  // The watcher's first check is at the start; the next one at the time-out + 1 s.
  auto wait_for_sleeper = [&] {
    while (clock->sleepers() == 0) std::this_thread::yield();
  };
  wait_for_sleeper();
  clock->advance(std::chrono::seconds(3600));
  EXPECT_FALSE(logs.contains(Level::Warn, kTarget,
                             "Closing persistent HTTP/1.1 connection after inactivity of 3600 "
                             "seconds."));
  clock->advance(std::chrono::seconds(1));
  served.wait_done();
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                            "Closing persistent HTTP/1.1 connection after inactivity of 3600 "
                            "seconds."));
  EXPECT_TRUE(served.closed_by_engine());
  clock->drop_sleepers();
}

TEST(ServingTest, ARequestRestartsTheIdleTime) {
  auto clock = std::make_shared<core::ManualClock>();
  testing::TestHttpServer server;
  server.on("/", testing::ScriptedReply::text(200, "ok"));
  testing::LogCapture logs;
  ServedConnection served(clock);
  while (clock->sleepers() == 0) std::this_thread::yield();
  clock->advance(std::chrono::seconds(3000));
  served.send(get(server.url("/"), fmt::format("127.0.0.1:{}", server.port())));
  EXPECT_EQ(served.read_response().result_int(), 200);
  // 3601 s after the start the watcher finds the request 601 s old and sleeps on.
  clock->advance(std::chrono::seconds(601));
  while (clock->sleepers() == 0) std::this_thread::yield();
  EXPECT_FALSE(logs.contains(Level::Warn, kTarget,
                             "Closing persistent HTTP/1.1 connection after inactivity of 3600 "
                             "seconds."));
  // It wakes at the request's start + 3601 s and closes.
  clock->advance(std::chrono::seconds(3000));
  served.wait_done();
  EXPECT_TRUE(served.closed_by_engine());
  clock->drop_sleepers();
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
