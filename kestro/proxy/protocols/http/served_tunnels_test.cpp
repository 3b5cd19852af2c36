// The tunnels that the connections of a set became: the set counts each until it ends, and
// closing the set stops them, so that its owner's wait for the set to empty covers them too.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <string>

#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/http/serving.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(ServedTunnelsTest, ASetCountsItsTunnelsAndItsCloseStopsThem) {
  ConnectionServices services;
  services.event_queue = std::make_shared<event_sending::EventQueue>();
  auto& io = kestro::testing::test_runtime().io_context();
  // Where the tunnel leads.
  tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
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
  const std::string authority = "127.0.0.1:" + std::to_string(target.local_endpoint().port());
  asio::write(client, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                   "\r\n\r\n"));
  std::string answer(19, '\0');
  asio::read(client, asio::buffer(answer));
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
  // The tunnel has taken the connection over once the client's bytes reach its target.
  asio::write(client, asio::buffer(std::string_view("ping")));
  tcp::socket reached(io);
  target.accept(reached);
  std::string got(4, '\0');
  asio::read(reached, asio::buffer(got));
  EXPECT_EQ(got, "ping");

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
