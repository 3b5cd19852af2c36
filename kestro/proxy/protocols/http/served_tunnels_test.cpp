// The tunnels that the connections of a set became: the set counts each until it ends, and
// closing the set stops them, so that its owner's wait for the set to empty covers them too.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <string>

#include "kestro/proxy/protocols/http/connect.hpp"
#include "kestro/proxy/protocols/http/serving.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Keeps the connection it is handed, as a tunnel does, until a stop ends it.
class HoldingTakeover final : public ConnectionTakeover {
 public:
  explicit HoldingTakeover(std::promise<void>& taken) : taken_(taken) {}
  void take_over(shared::ProxyStream stream, std::shared_ptr<shared::TunnelStop> stop) override {
    const auto executor = stream.get_executor();
    asio::co_spawn(executor, hold(std::move(stream), std::move(stop)), asio::detached);
    taken_.set_value();
  }

 private:
  static asio::awaitable<void> hold(shared::ProxyStream stream,
                                    std::shared_ptr<shared::TunnelStop> stop) {
    asio::steady_timer until_stopped(co_await asio::this_coro::executor,
                                     asio::steady_timer::time_point::max());
    stop->interrupt_with([&until_stopped] { until_stopped.cancel(); });
    co_await until_stopped.async_wait(asio::as_tuple(asio::use_awaitable));
    stop->clear_interrupt();
    stream.close();
  }

  std::promise<void>& taken_;
};

// Answers every CONNECT with 200 and a holding takeover.
class HoldingConnect final : public ConnectMethodHandling {
 public:
  explicit HoldingConnect(std::promise<void>& taken) : taken_(taken) {}
  asio::awaitable<HttpResponse> handle_connect_method(HttpRequest,
                                                      std::unique_ptr<ConnectionUpgrading>,
                                                      tcp::endpoint, std::string,
                                                      shared::SteeringMode) const override {
    HttpResponse response;
    response.head.result(200);
    response.head.version(11);
    response.takeover = std::make_unique<HoldingTakeover>(taken_);
    co_return response;
  }

 private:
  std::promise<void>& taken_;
};

TEST(ServedTunnelsTest, ASetCountsItsTunnelsAndItsCloseStopsThem) {
  std::promise<void> taken;
  ConnectionServices services;
  services.connect_method_handling = std::make_shared<HoldingConnect>(taken);
  auto& io = kestro::testing::test_runtime().io_context();
  const asio::any_io_executor strand = asio::make_strand(io);
  auto connections = std::make_shared<ServedConnections>(strand);
  const auto on_strand = [&](auto work) {
    std::promise<decltype(work())> result;
    asio::post(strand, [&] { result.set_value(work()); });
    return result.get_future().get();
  };

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted(strand);
  acceptor.accept(accepted);
  on_strand([&] {
    start_http_connection(connections, services, shared::ProxyStream(std::move(accepted)),
                          client.local_endpoint(), acceptor.local_endpoint().port());
    return true;
  });
  asio::write(client, asio::buffer(std::string("CONNECT db.test:5432 HTTP/1.1\r\n"
                                               "Host: db.test:5432\r\n\r\n")));
  std::string answer(19, '\0');
  asio::read(client, asio::buffer(answer));
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
  taken.get_future().wait();

  // The served connection has gone, its tunnel has not: the set still counts one.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return on_strand([&] { return connections->size(); }) == 1; }));
  std::promise<void> empty;
  on_strand([&] {
    connections->when_empty([&empty] { empty.set_value(); });
    return true;
  });
  on_strand([&] {
    connections->close_all();
    return true;
  });
  // Emptied once the tunnel has ended, which closes the client's connection.
  empty.get_future().wait();
  char byte;
  boost::system::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
