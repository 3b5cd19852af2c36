// The patched epoll reactor queues a wait or a receive without renewing the socket's registration
// when it knows that the registration will report the next readiness (the socket was found not
// ready, or a short receive drained it), ends a wait at once when an unread event showed the
// socket readable, and ends a connect from its event. These tests drive a real loopback connection
// into the states where that knowledge could be wrong, and check that every wait, receive and
// connect still ends, with the right outcome: a lost wake-up would show as one that never
// completes.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if !defined(KESTRO_ASIO_PATCHED_EPOLL_REACTOR)
#error "These tests are about the project's patched epoll reactor"
#endif

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A generous limit that only a lost wake-up reaches, even on a loaded machine.
constexpr auto kHangGuard = std::chrono::seconds(30);

struct Connection {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket peer{io};
  tcp::socket socket{io};

  Connection() {
    peer.connect(acceptor.local_endpoint());
    socket = acceptor.accept();
  }

  // Runs handlers until `done` holds; false when the guard ran out first.
  template <class Done>
  bool run_until(const Done& done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Runs what is ready now, consuming any event the kernel already reported (the reactor only
  // looks while there is work).
  void settle() {
    auto work = asio::make_work_guard(io);
    io.restart();
    io.poll();
  }

  // A read through the reactor that finds nothing, queued and then called off: the reactor has
  // seen the socket drained.
  void read_finds_nothing() {
    char byte = 0;
    std::optional<error_code> result;
    socket.async_read_some(asio::buffer(&byte, 1),
                           [&](error_code ec, std::size_t) { result = ec; });
    settle();
    ASSERT_FALSE(result.has_value()) << "nothing was sent, the read should wait";
    socket.cancel();
    ASSERT_TRUE(run_until([&] { return result.has_value(); }));
    EXPECT_EQ(*result, asio::error::operation_aborted);
  }

  std::optional<error_code> wait(tcp::socket::wait_type type) {
    std::optional<error_code> result;
    socket.async_wait(type, [&](error_code ec) { result = ec; });
    if (!run_until([&] { return result.has_value(); })) return std::nullopt;
    return result;
  }

  struct Received {
    error_code ec;
    std::string bytes;
  };
  // One receive through the reactor into a buffer larger than anything these tests send, so that
  // whatever it takes is a short receive. None when it never ends.
  std::optional<Received> receive(tcp::socket::message_flags flags = 0) {
    std::array<char, 64> buffer{};
    std::optional<Received> result;
    socket.async_receive(asio::buffer(buffer), flags, [&](error_code ec, std::size_t n) {
      result = Received{ec, std::string(buffer.data(), n)};
    });
    if (!run_until([&] { return result.has_value(); })) return std::nullopt;
    return result;
  }
};

// A wait for readability ends for whatever makes the socket readable, whether it came before the
// wait or after it, and whether or not the reactor had already been told of it: after a read that
// found nothing, after a read that took data, with the end of the stream, and with the end arriving
// together with the last data.
//
// The same for a receive after a short receive through the reactor (which counts as having drained
// the socket): it ends with the data, the end of the stream or the reset.
TEST(EpollReactorTest, AWaitForReadabilityIsNeverLeftWaiting) {
  enum class Before { kReadFoundNothing, kReadTookData, kShortReceive, kNothing };
  enum class What { kData, kEnd, kDataThenEnd, kReset };
  enum class When { kBeforeTheWaitUnseen, kBeforeTheWaitSeen, kAfterTheWait };
  for (Before before : {Before::kReadFoundNothing, Before::kReadTookData, Before::kShortReceive,
                        Before::kNothing}) {
    for (What what : {What::kData, What::kEnd, What::kDataThenEnd, What::kReset}) {
      for (When when :
           {When::kBeforeTheWaitUnseen, When::kBeforeTheWaitSeen, When::kAfterTheWait}) {
        for (bool receive : {false, true}) {
          if (receive && before != Before::kShortReceive) continue;
          SCOPED_TRACE(testing::Message()
                       << "before " << static_cast<int>(before) << ", what "
                       << static_cast<int>(what) << ", when " << static_cast<int>(when)
                       << (receive ? ", receive" : ", wait"));
          Connection c;
          c.settle();
          if (before == Before::kReadFoundNothing) {
            c.read_finds_nothing();
          } else if (before == Before::kReadTookData) {
            asio::write(c.peer, asio::buffer(std::string_view("x")));
            char byte = 0;
            asio::read(c.socket, asio::buffer(&byte, 1));
            c.settle();
          } else if (before == Before::kShortReceive) {
            asio::write(c.peer, asio::buffer(std::string_view("x")));
            const auto got = c.receive();
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(got->bytes, "x");
          }
          const auto send = [&] {
            if (what == What::kData || what == What::kDataThenEnd) {
              asio::write(c.peer, asio::buffer(std::string_view("y")));
            }
            if (what == What::kEnd || what == What::kDataThenEnd) {
              c.peer.shutdown(tcp::socket::shutdown_send);
            }
            if (what == What::kReset) {
              c.peer.set_option(asio::socket_base::linger(true, 0));
              c.peer.close();
            }
          };
          if (when != When::kAfterTheWait) send();
          if (when == When::kBeforeTheWaitSeen) c.settle();
          if (receive) {
            std::array<char, 64> buffer{};
            std::optional<std::pair<error_code, std::size_t>> result;
            c.socket.async_receive(asio::buffer(buffer),
                                   [&](error_code ec, std::size_t n) { result.emplace(ec, n); });
            c.settle();
            if (when == When::kAfterTheWait) send();
            ASSERT_TRUE(c.run_until([&] { return result.has_value(); }));
            if (what == What::kEnd) {
              EXPECT_EQ(result->first, asio::error::eof);
            } else if (what == What::kReset) {
              EXPECT_EQ(result->first, asio::error::connection_reset);
            } else {
              EXPECT_FALSE(result->first);
              EXPECT_EQ(std::string_view(buffer.data(), result->second), "y");
            }
            continue;
          }
          std::optional<error_code> result;
          c.socket.async_wait(tcp::socket::wait_read, [&](error_code ec) { result = ec; });
          c.settle();
          if (when == When::kAfterTheWait) send();
          ASSERT_TRUE(c.run_until([&] { return result.has_value(); }));
          EXPECT_FALSE(*result);
        }
      }
    }
  }
}

// A short receive counts as having drained the socket only when nothing can be left behind it
// without another event to tell: the end of the stream that came with the data (seen in the event
// the receive answered, or arriving after it), urgent data (a receive stops short of it), a look
// (MSG_PEEK leaves the bytes where they were). In each row the events so far are consumed before
// the receives, which then take everything in order (a wait between them ends too), and the end of
// the stream last.
TEST(EpollReactorTest, WhatAShortReceiveLeavesBehindIsStillReceived) {
  enum class Case { kEndWithTheData, kEndAfterTheEvent, kUrgentData, kLookFirst, kDataTwice };
  for (Case what : {Case::kEndWithTheData, Case::kEndAfterTheEvent, Case::kUrgentData,
                    Case::kLookFirst, Case::kDataTwice}) {
    SCOPED_TRACE(testing::Message() << "case " << static_cast<int>(what));
    Connection c;
    c.read_finds_nothing();
    std::string expected;
    bool ended = false;
    switch (what) {
      case Case::kEndWithTheData:
        // One event tells of both.
        asio::write(c.peer, asio::buffer(std::string_view("last")));
        c.peer.shutdown(tcp::socket::shutdown_send);
        ended = true;
        c.settle();
        expected = "last";
        break;
      case Case::kEndAfterTheEvent:
        // The receive takes the data, short, while the end is an event still on its way.
        asio::write(c.peer, asio::buffer(std::string_view("last")));
        c.settle();
        c.peer.shutdown(tcp::socket::shutdown_send);
        ended = true;
        expected = "last";
        break;
      case Case::kUrgentData:
        // The last byte of the first send is urgent and, out of line, never read as data: a
        // receive stops short before it, with "de" still behind it.
        c.peer.send(asio::buffer(std::string_view("abc")), tcp::socket::message_out_of_band);
        asio::write(c.peer, asio::buffer(std::string_view("de")));
        c.settle();
        expected = "abde";
        break;
      case Case::kLookFirst: {
        asio::write(c.peer, asio::buffer(std::string_view("seen")));
        c.settle();
        const auto look = c.receive(tcp::socket::message_peek);
        ASSERT_TRUE(look.has_value());
        EXPECT_EQ(look->bytes, "seen");
        expected = "seen";
        break;
      }
      case Case::kDataTwice:
        // A first short receive, then more data after it.
        asio::write(c.peer, asio::buffer(std::string_view("one")));
        c.settle();
        {
          const auto first = c.receive();
          ASSERT_TRUE(first.has_value());
          ASSERT_EQ(first->bytes, "one");
        }
        asio::write(c.peer, asio::buffer(std::string_view("two")));
        expected = "two";
        break;
    }
    std::string received;
    while (received.size() < expected.size()) {
      const auto got = c.receive();
      ASSERT_TRUE(got.has_value()) << "after " << received;
      ASSERT_FALSE(got->ec) << got->ec.message();
      received += got->bytes;
      if (received.size() < expected.size() || ended) {
        EXPECT_EQ(c.wait(tcp::socket::wait_read), error_code{});
      }
    }
    EXPECT_EQ(received, expected);
    if (!ended) c.peer.shutdown(tcp::socket::shutdown_send);
    const auto end = c.receive();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->ec, asio::error::eof);
  }
}

// A wait after an event that nobody read ends at once; when something outside the reactor took
// the bytes in between, that ending is early, and the next wait must wait, and end when more comes
// (as the resolver's and the passthrough's own reads do it).
TEST(EpollReactorTest, AWaitAfterBytesTakenOutsideTheReactorStillEnds) {
  Connection c;
  c.read_finds_nothing();
  asio::write(c.peer, asio::buffer(std::string_view("ab")));
  c.settle();
  char bytes[2];
  asio::read(c.socket, asio::buffer(bytes));
  EXPECT_EQ(c.wait(tcp::socket::wait_read), error_code{});
  std::optional<error_code> result;
  c.socket.async_wait(tcp::socket::wait_read, [&](error_code ec) { result = ec; });
  c.settle();
  ASSERT_FALSE(result.has_value()) << "nothing is there to read: the wait should wait";
  asio::write(c.peer, asio::buffer(std::string_view("c")));
  ASSERT_TRUE(c.run_until([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  const auto got = c.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, "c");
}

// A read that takes the last data together with the end of the stream leaves the socket readable
// (the next read finds the end at once) without any further event: waits after it, one after the
// other, still end.
TEST(EpollReactorTest, TheEndTakenWithTheLastDataLeavesTheSocketReadable) {
  Connection c;
  c.read_finds_nothing();
  asio::write(c.peer, asio::buffer(std::string_view("last")));
  c.peer.shutdown(tcp::socket::shutdown_send);
  char buffer[64];
  std::optional<std::size_t> got;
  c.socket.async_read_some(asio::buffer(buffer), [&](error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    got = n;
  });
  ASSERT_TRUE(c.run_until([&] { return got.has_value(); }));
  EXPECT_EQ(*got, 4u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(c.wait(tcp::socket::wait_read), error_code{});
  }
  error_code ec;
  c.socket.read_some(asio::buffer(buffer), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Writability: a wait ends on a fresh connection whether or not its first report was consumed, and
// a write that fills the send buffer still finishes after waits for readability renewed the
// registration without the writing direction.
TEST(EpollReactorTest, WritesAndWaitsForWritabilityEnd) {
  for (bool consumed : {false, true}) {
    SCOPED_TRACE(consumed ? "report consumed" : "report pending");
    Connection c;
    if (consumed) c.settle();
    EXPECT_EQ(c.wait(tcp::socket::wait_write), error_code{});
    EXPECT_EQ(c.wait(tcp::socket::wait_write), error_code{});
  }

  Connection c;
  c.read_finds_nothing();
  // A wait for readability that renews the registration, ended by a byte from the peer.
  asio::write(c.peer, asio::buffer(std::string_view("z")));
  EXPECT_EQ(c.wait(tcp::socket::wait_read), error_code{});
  // More than the kernel's buffers on both sides hold: the write must wait for room.
  const std::vector<char> big(16 << 20, 'b');
  std::optional<error_code> written;
  asio::async_write(c.socket, asio::buffer(big), [&](error_code ec, std::size_t) { written = ec; });
  c.settle();
  ASSERT_FALSE(written.has_value()) << "the write should have had to wait";
  std::vector<char> sink(1 << 20);
  std::size_t drained = 0;
  std::optional<error_code> read_error;
  std::function<void()> drain = [&] {
    c.peer.async_read_some(asio::buffer(sink), [&](error_code ec, std::size_t n) {
      drained += n;
      if (ec) {
        read_error = ec;
      } else if (drained < big.size() + 1) {
        drain();
      }
    });
  };
  drain();
  ASSERT_TRUE(c.run_until([&] { return written.has_value(); }));
  EXPECT_FALSE(*written);
}

// A connect whose completion is reported by the registration made when the socket was opened.
// It ends from that event: established or refused, never early.
TEST(EpollReactorTest, ConnectsEndWithTheirOutcome) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto listening = acceptor.local_endpoint();
  tcp::acceptor closed_one(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto refusing = closed_one.local_endpoint();
  closed_one.close();

  for (int round = 0; round < 3; ++round) {
    for (const auto& [endpoint, expected] :
         {std::pair{listening, error_code{}},
          std::pair{refusing, error_code(asio::error::connection_refused)}}) {
      tcp::socket socket(io);
      std::optional<error_code> result;
      socket.async_connect(endpoint, [&](error_code ec) { result = ec; });
      const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
      while (!result && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, expected);
      if (!*result) acceptor.accept().close();
    }
  }

  // A listener whose queue is full drops the connect's first SYN: the connect stays in progress
  // through whatever the socket reports meanwhile, and ends, established, once the listener has
  // room for a SYN sent again.
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  tcp::socket first(io);
  first.connect(full.local_endpoint());
  tcp::socket second(io);
  std::optional<error_code> result;
  second.async_connect(full.local_endpoint(), [&](error_code ec) { result = ec; });
  {
    auto work = asio::make_work_guard(io);
    io.restart();
    io.poll();
  }
  ASSERT_FALSE(result.has_value()) << "the connect cannot have been established yet";
  full.accept().close();
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!result && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, error_code{});
  EXPECT_TRUE(second.remote_endpoint(*result) == full.local_endpoint());
}

}  // namespace
