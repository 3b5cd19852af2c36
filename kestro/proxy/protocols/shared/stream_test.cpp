#include "kestro/proxy/protocols/shared/stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

// A look at the transport tells what waits (data, the end, a reset) and leaves it there: a read
// after the look still gets it, also when the look found the end of the stream after a read had
// drained the socket (a state in which the reactor stops trying reads at once).
TEST(PeekTransportTest, AReadAfterTheLookGetsWhatTheLookSaw) {
  struct Case {
    const char* name;
    bool data_after_the_drain;
  };
  for (const Case& c : {Case{"the end", false}, Case{"data", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    ProxyStream stream(acceptor.accept());

    // A read that takes less than it asked for: the socket is drained.
    asio::write(client, asio::buffer(std::string_view("ab")));
    char buffer[64];
    std::optional<std::size_t> first;
    stream.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      EXPECT_FALSE(ec) << ec.message();
      first = n;
    });
    io.run_for(std::chrono::seconds(10));
    ASSERT_EQ(first, 2u);
    io.restart();

    if (c.data_after_the_drain) asio::write(client, asio::buffer(std::string_view("c")));
    client.shutdown(tcp::socket::shutdown_send);
    char peeked = 0;
    std::optional<boost::system::error_code> looked;
    stream.async_peek_transport(peeked, [&](boost::system::error_code ec, std::size_t n) {
      looked = ec;
      EXPECT_EQ(n, c.data_after_the_drain ? 1u : 0u);
    });
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(looked.has_value()) << "the look never completed";
    EXPECT_EQ(*looked, c.data_after_the_drain ? boost::system::error_code()
                                              : boost::system::error_code(asio::error::eof));
    io.restart();

    std::optional<boost::system::error_code> read;
    std::string got;
    stream.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      read = ec;
      got.assign(buffer, n);
    });
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(read.has_value()) << "the read after the look never completed";
    if (c.data_after_the_drain) {
      EXPECT_FALSE(*read);
      EXPECT_EQ(got, "c");
    } else {
      EXPECT_EQ(*read, asio::error::eof);
    }
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
