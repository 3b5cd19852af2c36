#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestro/proxy/protocols/shared/connection_deadline.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = ConnectionDeadline::Clock;

// Connections of one io_context whose limits share its wheel; each reads from a peer that never
// writes, so a read ends only when its limit closes the stream.
struct Connections {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<std::unique_ptr<tcp::socket>> peers;
  std::vector<std::unique_ptr<ProxyStream>> streams;

  ProxyStream& open() {
    peers.push_back(std::make_unique<tcp::socket>(io));
    peers.back()->connect(acceptor.local_endpoint());
    streams.push_back(std::make_unique<ProxyStream>(acceptor.accept()));
    return *streams.back();
  }
};

// Several limits on one wheel: each ends its own connection at or after its time and no other,
// whether it was set in a slot already passed, shares its slot with a limit one turn of the wheel
// later, was lifted, or moved to another owner while set.
TEST(ConnectionDeadlineWheel, EachLimitEndsOnlyItsOwnConnectionAndNeverEarly) {
  struct Case {
    std::string name;
    // Sets the limit, from `at` (the first limit's time); returns the owner that watches.
    ConnectionDeadline* (*set)(std::optional<ConnectionDeadline>& made,
                               std::optional<ConnectionDeadline>& moved, Clock::time_point at);
    bool times_out;
  };
  const std::vector<Case> cases = {
      {"reached",
       [](auto& made, auto&, Clock::time_point at) {
         made->expires_at(at);
         return &*made;
       },
       true},
      {"already past when set",
       [](auto& made, auto&, Clock::time_point) {
         made->expires_at(Clock::now() - 1s);
         return &*made;
       },
       true},
      {"one turn of the wheel later, in the same slot",
       [](auto& made, auto&, Clock::time_point at) {
         made->expires_at(at + kDeadlineResolution * kDeadlineSlots);
         return &*made;
       },
       false},
      {"lifted",
       [](auto& made, auto&, Clock::time_point at) {
         made->expires_at(at);
         made->expires_never();
         return &*made;
       },
       false},
      {"moved while set",
       [](auto& made, auto& moved, Clock::time_point at) {
         made->expires_at(at);
         moved.emplace(std::move(*made));
         made.reset();
         return &*moved;
       },
       true},
  };
  Connections connections;
  const Clock::time_point start = Clock::now();
  const Clock::time_point at = start + 40ms;
  struct Watched {
    std::optional<ConnectionDeadline> made;
    std::optional<ConnectionDeadline> moved;
    ConnectionDeadline* owner = nullptr;
    Clock::time_point due;
    std::array<char, 8> in{};
    std::optional<boost::system::error_code> read;
    Clock::time_point ended;
  };
  std::vector<std::unique_ptr<Watched>> watched;
  for (const auto& c : cases) {
    auto& w = *watched.emplace_back(std::make_unique<Watched>());
    ProxyStream& stream = connections.open();
    w.made.emplace(connections.io.get_executor());
    w.owner = c.set(w.made, w.moved, at);
    w.owner->watch(stream);
    w.due = w.owner->expiry();
    stream.async_read_some(asio::buffer(w.in), [&w](boost::system::error_code ec, std::size_t) {
      w.owner->settle(ec);
      w.read = ec;
      w.ended = Clock::now();
    });
  }
  const auto all_reached = [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].times_out && !watched[i]->read) return false;
    }
    return true;
  };
  // Until the limits that are reached have ended their reads: the first one's slot, which the
  // limit one turn later shares, has then been looked at.
  while (!all_reached() && connections.io.run_one() > 0) {
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Watched& w = *watched[i];
    EXPECT_EQ(w.owner->expired(), cases[i].times_out);
    if (!cases[i].times_out) {
      EXPECT_FALSE(w.read.has_value());
      EXPECT_TRUE(connections.streams[i]->is_open());
      continue;
    }
    ASSERT_TRUE(w.read.has_value());
    EXPECT_EQ(*w.read, boost::system::error_code(boost::beast::error::timeout));
    EXPECT_GE(w.ended, w.due);
    // Reached within the next slots, not a turn of the wheel later.
    EXPECT_LT(w.ended - start, kDeadlineResolution * kDeadlineSlots / 2);
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
