#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestro/proxy/protocols/shared/stream.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

bool kernel_non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A read of what is there on a plain connection reports what the peer did (nothing yet, bytes,
// its end, a reset) without waiting, and leaves the socket as the reactor set it: still
// non-blocking, and a later asynchronous read gets what arrives afterwards.
TEST(ReadAvailableTest, ReportsWhatIsThereAndLeavesTheSocketAsItWas) {
  enum class Peer { kSilent, kSends, kEnds, kResets };
  struct Case {
    const char* name;
    Peer peer;
    std::string_view expected;
    boost::system::error_code expected_ec;
  };
  const Case cases[] = {
      {"nothing yet", Peer::kSilent, "", {}},
      {"bytes", Peer::kSends, "request bytes", {}},
      {"the end", Peer::kEnds, "", asio::error::eof},
      {"a reset", Peer::kResets, "", asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    const int fd = accepted.native_handle();
    ProxyStream stream(std::move(accepted));

    // A first asynchronous read puts the socket in the reactor's hands (non-blocking).
    asio::write(client, asio::buffer(std::string_view("x")));
    char first[8];
    std::optional<std::size_t> got_first;
    stream.async_read_some(asio::buffer(first), [&](boost::system::error_code ec, std::size_t n) {
      EXPECT_FALSE(ec) << ec.message();
      got_first = n;
    });
    io.run_for(std::chrono::seconds(10));
    ASSERT_EQ(got_first, 1u);
    io.restart();

    switch (c.peer) {
      case Peer::kSilent:
        break;
      case Peer::kSends:
        asio::write(client, asio::buffer(c.expected));
        break;
      case Peer::kEnds:
        client.shutdown(tcp::socket::shutdown_send);
        break;
      case Peer::kResets:
        client.set_option(asio::socket_base::linger(true, 0));
        client.close();
        break;
    }
    if (c.peer != Peer::kSilent) {
      // What the peer did has reached the socket.
      std::optional<boost::system::error_code> readable;
      stream.async_wait_transport_readable([&](boost::system::error_code ec) { readable = ec; });
      io.run_for(std::chrono::seconds(10));
      ASSERT_TRUE(readable.has_value()) << "the socket never became readable";
      io.restart();
    }

    char buffer[64];
    boost::system::error_code ec;
    const std::size_t n = stream.read_available(asio::buffer(buffer), ec);
    EXPECT_EQ(ec, c.expected_ec) << ec.message();
    EXPECT_EQ(std::string_view(buffer, n), c.expected);
    EXPECT_TRUE(kernel_non_blocking(fd));
    if (c.peer == Peer::kEnds || c.peer == Peer::kResets) continue;

    // Bytes that come after the look reach the next asynchronous read.
    asio::write(client, asio::buffer(std::string_view("later")));
    std::optional<std::string> later;
    stream.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      EXPECT_FALSE(ec) << ec.message();
      later.emplace(buffer, n);
    });
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(later, "later");
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
