#include "kestro/proxy/protocols/shared/stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

namespace kestro::proxy::protocols::shared {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int option(tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(socket.native_handle(), level, name, &value, &size) != 0) return -1;
  return value;
}

// The timing given is the timing the kernel keeps, on a connected socket and through the stream
// that owns one.
TEST(TcpKeepaliveTest, TheGivenTimingIsTheSocketsOwn) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();

  const TcpKeepalive custom{std::chrono::seconds(45), std::chrono::seconds(7), 3};
  ASSERT_FALSE(set_tcp_keepalive(client, custom));
  EXPECT_EQ(option(client, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(client, IPPROTO_TCP, TCP_KEEPIDLE), 45);
  EXPECT_EQ(option(client, IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(option(client, IPPROTO_TCP, TCP_KEEPCNT), 3);

  const int fd = accepted.native_handle();
  EXPECT_EQ(option(accepted, SOL_SOCKET, SO_KEEPALIVE), 0);
  ProxyStream stream(std::move(accepted));
  ASSERT_FALSE(stream.set_keepalive());
  tcp::socket view(io, tcp::v4(), ::dup(fd));
  EXPECT_EQ(option(view, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(view, IPPROTO_TCP, TCP_KEEPIDLE), 600);
  EXPECT_EQ(option(view, IPPROTO_TCP, TCP_KEEPINTVL), 60);
  EXPECT_EQ(option(view, IPPROTO_TCP, TCP_KEEPCNT), 5);
}

// A socket that cannot take the options says so instead of passing for one that probes.
TEST(TcpKeepaliveTest, AClosedSocketReportsTheFailure) {
  asio::io_context io;
  tcp::socket closed(io);
  EXPECT_TRUE(set_tcp_keepalive(closed));
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
