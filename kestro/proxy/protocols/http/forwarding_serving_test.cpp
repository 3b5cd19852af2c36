// Served loopback connections whose server workload misbehaves in ways a well-behaved one is
// never made to, such as a response whose body breaks off after its head has gone out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kestro/proxy/protocols/http/request_chain.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/proxy/protocols/http/filters/connect_to_server_mocks.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"

namespace kestro::proxy::protocols::http {
namespace {

using core::log::Level;
using filters::MockRequestSender;
using ::testing::_;
using ::testing::StrictMock;
using testing_support::get;
using testing_support::ServedConnection;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http";

asio::awaitable<void> sent() { co_return; }

// A server workload that answers the one request it is sent with `answer`, as it is, and then
// resets the connection: a response that breaks off wherever `answer` ends.
class BreakingServer {
 public:
  explicit BreakingServer(std::string answer)
      : acceptor_(kestro::testing::test_runtime().io_context(),
                  tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    done_ = asio::co_spawn(acceptor_.get_executor(), answer_once(acceptor_, std::move(answer)),
                           asio::use_future);
  }

  std::string authority() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // The server has answered and reset its connection.
  void wait_done() { done_.get(); }

 private:
  static asio::awaitable<void> answer_once(tcp::acceptor& acceptor, std::string answer) {
    auto peer = co_await acceptor.async_accept(asio::use_awaitable);
    std::string request;
    co_await asio::async_read_until(peer, asio::dynamic_buffer(request), "\r\n\r\n",
                                    asio::use_awaitable);
    co_await asio::async_write(peer, asio::buffer(answer), asio::use_awaitable);
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
  }

  tcp::acceptor acceptor_;
  std::future<void> done_;
};

// Everything the client receives until the engine ends the connection.
std::string read_to_end(ServedConnection& served) {
  // A read that never ends fails the test instead of hanging it.
  timeval limit{30, 0};
  ::setsockopt(served.client().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string received;
  boost::system::error_code ec;
  asio::read(served.client(), asio::dynamic_buffer(received), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  return received;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ForwardingServingTest, ABodyThatBreaksOffAfterItsHeadEndsTheConnectionAndNothingElse) {
  struct Case {
    std::string_view name;
    // The server workload's answer up to where it breaks off.
    std::string answer;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nfirst part, second part",
       false},
      // The client reads chunks: it must find no last chunk that would pass the cut as complete.
      {"chunked to the client",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nc\r\nfirst part, \r\nb\r\n"
       "second part\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BreakingServer server(c.answer);
    const kestro::testing::LogCapture logs;
    ServedConnection served;

    // A second request waits right behind the first; it must not be answered, nor sent on.
    served.send(get("http://" + server.authority() + "/one", server.authority()) +
                get("http://" + server.authority() + "/two", server.authority()));
    const std::string received = read_to_end(served);
    served.wait_done();
    server.wait_done();

    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
    EXPECT_EQ(count_of(received, "HTTP/1.1 "), 1u) << received;
    // All that came before the break reaches the client.
    EXPECT_NE(received.find("second part"), std::string::npos) << received;
    const auto body_start = received.find("\r\n\r\n") + 4;
    if (c.chunked) {
      EXPECT_NE(received.find("transfer-encoding: chunked"), std::string::npos) << received;
      EXPECT_EQ(received.find("\r\n0\r\n"), std::string::npos) << received;
    } else {
      EXPECT_LT(received.size() - body_start, 40u) << received;
    }
    bool warned = false;
    for (const auto& record : logs.records_for(kTarget)) {
      warned |= record.level == Level::Warn && record.target == kTarget &&
                record.message.starts_with("HTTP/1.1 serve connection failed: ") &&
                record.message.find("reset") != std::string::npos;
    }
    EXPECT_TRUE(warned) << ::testing::PrintToString(logs.records_for(kTarget));
  }
}

TEST(ForwardingServingTest, AConnectionWhoseBodyBrokeOffLeavesOtherConnectionsServed) {
  BreakingServer breaking("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\ncut short");
  kestro::testing::TestHttpServer whole;
  whole.on("/whole", kestro::testing::ScriptedReply::text(200, "whole"));
  const std::string whole_authority = "127.0.0.1:" + std::to_string(whole.port());
  ServedConnection broken;
  ServedConnection other;

  broken.send(get("http://" + breaking.authority() + "/cut", breaking.authority()));
  EXPECT_NE(read_to_end(broken).find("cut short"), std::string::npos);
  broken.wait_done();
  breaking.wait_done();

  // The other connection, open all along, goes on with one request after another.
  for (int i = 0; i < 2; ++i) {
    other.send(get(whole.url("/whole"), whole_authority));
    const auto response = other.read_response();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "whole");
  }
  EXPECT_EQ(whole.requests().size(), 2u);
}

TEST(ForwardingServingTest, AChainStoppedBeforeForwardingSendsNothingOn) {
  kestro::testing::TestHttpServer server;
  server.on("/x", kestro::testing::ScriptedReply::text(200, "sent on"));
  ServedConnection served;
  // No Host header: the chain answers before its last step, and the server workload is never
  // asked.
  served.send(fmt::format("GET {} HTTP/1.1\r\n\r\n", server.url("/x")));
  EXPECT_EQ(served.read_response().result_int(), 400);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ForwardingServingTest, ASenderThatLeavesNoResponseStillGetsTheClientAnAnswer) {
  // A sender that takes the request and leaves no response breaks its contract; the client still
  // gets an answer rather than a silent connection.
  auto sender = std::make_shared<StrictMock<MockRequestSender>>();
  EXPECT_CALL(*sender, send_out_request(_, _))
      .WillOnce([](WorkloadMessage& message, shared::BaseContext&) {
        message.request.reset();
        return sent();
      });
  const ConnectionServices services;
  ConnectionValues values;
  values.services = &services;
  values.connection_id = "c";
  FilterChain chain = FilterChainBuilder::from_connection(values).build();
  chain.forwarding = sender.get();
  ConnectionRequestState state;
  state.chain = &chain;
  HttpRequest request;
  request.head.method(beast_http::verb::get);
  request.head.target("http://a.test/x");
  request.head.version(11);
  request.head.set(beast_http::field::host, "a.test");
  core::ManualClock clock;
  const auto response = kestro::testing::run(
      testing_support::serve_request(std::move(request), values, clock, state));
  EXPECT_EQ(response.head.result_int(), 502u);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
