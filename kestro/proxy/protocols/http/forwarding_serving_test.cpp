// Served loopback connections whose forwarding is a double: what the client workload sees when
// the server workload's side misbehaves in ways no real server workload can be made to on cue,
// such as a response whose body breaks off after its head has gone out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/body_test_support.hpp"
#include "kestro/testing/proxy/protocols/http/filters/connect_to_server_mocks.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"

namespace kestro::proxy::protocols::http {
namespace {

using core::log::Level;
using filters::MockRequestSender;
using ::testing::_;
using ::testing::StrictMock;
using testing_support::get;
using testing_support::PieceSource;
using testing_support::ServedConnection;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http";

asio::awaitable<void> sent() { co_return; }

ConnectionServices services_with(std::shared_ptr<filters::RequestSender> sender) {
  ConnectionServices services;
  services.request_sender = std::move(sender);
  return services;
}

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

// Answers with the server workload's `status`, header `fields` and a body of `pieces`, which
// fails after its last piece when `breaks_off`.
auto answer_with(unsigned status, std::vector<std::pair<std::string, std::string>> fields,
                 std::deque<std::string> pieces, bool breaks_off) {
  return [=](WorkloadMessage& message, shared::BaseContext&) {
    message.request.reset();
    HttpResponse response;
    response.head.result(status);
    response.head.version(11);
    for (const auto& [name, value] : fields) response.head.set(name, value);
    response.body = Body(std::make_unique<PieceSource>(pieces, breaks_off));
    message.response = std::move(response);
    return sent();
  };
}

TEST(ForwardingServingTest, ABodyThatBreaksOffAfterItsHeadEndsTheConnectionAndNothingElse) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {"announced length", {{"Content-Length", "40"}}},
      // The client reads chunks: it must find no last chunk that would pass the cut as complete.
      {"chunked to the client", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = std::make_shared<StrictMock<MockRequestSender>>();
    EXPECT_CALL(*sender, send_out_request(_, _))
        .WillOnce(answer_with(200, c.fields, {"first part, ", "second part"}, true));
    const kestro::testing::LogCapture logs;
    ServedConnection served(core::system_clock(), services_with(sender));

    // A second request waits right behind the first; it must not be answered, nor sent on.
    served.send(get("http://a.test:8080/one", "a.test:8080") +
                get("http://a.test:8080/two", "a.test:8080"));
    const std::string received = read_to_end(served);
    served.wait_done();

    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
    EXPECT_EQ(count_of(received, "HTTP/1.1 "), 1u) << received;
    // All that came before the break reaches the client.
    EXPECT_NE(received.find("second part"), std::string::npos) << received;
    const auto body_start = received.find("\r\n\r\n") + 4;
    if (c.fields.empty()) {
      EXPECT_NE(received.find("transfer-encoding: chunked"), std::string::npos) << received;
      EXPECT_EQ(received.find("\r\n0\r\n"), std::string::npos) << received;
    } else {
      EXPECT_LT(received.size() - body_start, 40u) << received;
    }
    EXPECT_TRUE(
        logs.contains(Level::Warn, kTarget, "HTTP/1.1 serve connection failed: connection reset"))
        << ::testing::PrintToString(logs.records_for(kTarget));
  }
}

TEST(ForwardingServingTest, AConnectionWhoseBodyBrokeOffLeavesOtherConnectionsServed) {
  auto sender = std::make_shared<StrictMock<MockRequestSender>>();
  {
    ::testing::InSequence order;
    EXPECT_CALL(*sender, send_out_request(_, _))
        .WillOnce(answer_with(200, {{"Content-Length", "40"}}, {"cut short"}, true));
    EXPECT_CALL(*sender, send_out_request(_, _))
        .Times(2)
        .WillRepeatedly(answer_with(200, {{"Content-Length", "5"}}, {"whole"}, false));
  }
  const ConnectionServices services = services_with(sender);
  ServedConnection broken(core::system_clock(), services);
  ServedConnection other(core::system_clock(), services);

  broken.send(get("http://a.test:8080/cut", "a.test:8080"));
  EXPECT_NE(read_to_end(broken).find("cut short"), std::string::npos);
  broken.wait_done();

  // The other connection, open all along, goes on with one request after another.
  for (int i = 0; i < 2; ++i) {
    other.send(get("http://a.test:8080/whole", "a.test:8080"));
    const auto response = other.read_response();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "whole");
  }
}

TEST(ForwardingServingTest, WhatTheClientGetsWhenTheSenderIsNotAskedOrAnswersNothing) {
  struct Case {
    std::string_view name;
    std::string request;
    bool sent_on;
    unsigned status;
  };
  const std::vector<Case> cases = {
      // The chain answered before the last filter: the sender is never asked.
      {"no Host header", "GET http://a.test/x HTTP/1.1\r\n\r\n", false, 400},
      // A sender that takes the request and leaves no response breaks its contract; the client
      // still gets an answer rather than a silent connection.
      {"sender leaves no response", get("http://a.test/x", "a.test"), true, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = std::make_shared<StrictMock<MockRequestSender>>();
    if (c.sent_on) {
      EXPECT_CALL(*sender, send_out_request(_, _))
          .WillOnce([](WorkloadMessage& message, shared::BaseContext&) {
            message.request.reset();
            return sent();
          });
    }
    ServedConnection served(core::system_clock(), services_with(sender));
    served.send(c.request);
    EXPECT_EQ(served.read_response().result_int(), c.status);
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
