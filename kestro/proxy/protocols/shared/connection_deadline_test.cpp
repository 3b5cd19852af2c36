#include "kestro/proxy/protocols/shared/connection_deadline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace kestro::proxy::protocols::shared {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback: the stream under test and its peer.
struct Pair {
  asio::io_context io;
  tcp::socket peer{io};
  std::optional<ProxyStream> stream;

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    stream.emplace(acceptor.accept());
  }
};

// One read of the stream under a deadline that `steps` sets, while a marker timer lets the
// first limit pass before the peer writes: the read fails only if a limit still in force came.
// Timers of one io_context fire in the order of their expiries, so the marker never overtakes
// the deadline's own timer.
TEST(ConnectionDeadline, OnlyTheLimitInForceEndsAnOperation) {
  struct Case {
    std::string name;
    void (*steps)(ConnectionDeadline&);
    bool times_out;
  };
  const Case cases[] = {
      {"reached", [](ConnectionDeadline& d) { d.expires_after(50ms); }, true},
      {"moved later",
       [](ConnectionDeadline& d) {
         d.expires_after(50ms);
         d.expires_after(1h);
       },
       false},
      {"moved earlier",
       [](ConnectionDeadline& d) {
         d.expires_after(1h);
         d.expires_after(50ms);
       },
       true},
      {"lifted",
       [](ConnectionDeadline& d) {
         d.expires_after(50ms);
         d.expires_never();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    ConnectionDeadline deadline(pair.io.get_executor());
    deadline.watch(*pair.stream);
    c.steps(deadline);
    std::array<char, 8> in{};
    std::optional<boost::system::error_code> read;
    pair.stream->async_read_some(asio::buffer(in), [&](boost::system::error_code ec, std::size_t) {
      deadline.settle(ec);
      read = ec;
    });
    asio::steady_timer marker(pair.io, 200ms);
    marker.async_wait([&](boost::system::error_code) {
      if (!read) asio::write(pair.peer, asio::buffer("x", 1));
    });
    // Until the read ends: a limit moved later keeps the deadline's timer waiting past it.
    while (!read && pair.io.run_one() > 0) {
    }
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(deadline.expired(), c.times_out);
    EXPECT_EQ(*read, c.times_out ? boost::system::error_code(boost::beast::error::timeout)
                                 : boost::system::error_code());
  }
}

// The owner may go while the timer's wait is pending: the wait's end frees what the timer
// needed, whether its handler runs or the io_context goes first and only destroys it (the
// sanitizer builds see a leak or a use after free), and the stream it watched stays untouched.
TEST(ConnectionDeadline, MayGoWhileItsTimerWaits) {
  for (const bool run_after : {true, false}) {
    SCOPED_TRACE(run_after);
    Pair pair;
    {
      ConnectionDeadline deadline(pair.io.get_executor());
      deadline.watch(*pair.stream);
      deadline.expires_after(1h);
    }
    if (run_after) pair.io.run();
    EXPECT_TRUE(pair.stream->is_open());
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
