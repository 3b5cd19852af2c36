#include "kestro/controlplane/connection_status.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "kestro/core/clock.hpp"
#include "kestro/core/runtime.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each test runs in its own process under CTest, but keep them independent anyway.
class ConnectionStatusTest : public ::testing::Test {
 protected:
  void TearDown() override { set_connection_status_disconnected(); }

  // Spawns a waiter; `done` turns true when it returns.
  void spawn_waiter(bool& done) {
    asio::co_spawn(
        io_,
        [&done]() -> asio::awaitable<void> {
          co_await wait_for_connection_status_2();
          done = true;
        },
        asio::detached);
    core::run_until_idle(io_);
  }

  asio::io_context io_;
};

TEST_F(ConnectionStatusTest, StartsAtZero) {
  EXPECT_FALSE(connection_status_is_2());
  auto receiver = subscribe_connection_status();
  EXPECT_EQ(receiver.get(), 0);
  EXPECT_FALSE(receiver.has_changed());
}

TEST_F(ConnectionStatusTest, WaitReturnsAtOnceWhenAlreadyEstablished) {
  set_connection_status_2();
  EXPECT_TRUE(connection_status_is_2());
  bool done = false;
  spawn_waiter(done);
  EXPECT_TRUE(done);
}

TEST_F(ConnectionStatusTest, WaiterSleepsThroughOtherValuesAndWakesForTwo) {
  bool done = false;
  spawn_waiter(done);
  EXPECT_FALSE(done);

  set_connection_status_1();
  core::run_until_idle(io_);
  EXPECT_FALSE(done);

  // Both publications land before the waiter runs again; it still finds 2.
  set_connection_status_disconnected();
  set_connection_status_2();
  core::run_until_idle(io_);
  EXPECT_TRUE(done);
}

TEST_F(ConnectionStatusTest, RepeatedPublicationsWakeReceivers) {
  set_connection_status_2();
  auto receiver = subscribe_connection_status();
  set_connection_status_2();
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.get_and_mark_seen(), 2);
  EXPECT_FALSE(receiver.has_changed());

  // Two waiters sleeping on 1; the second 2 in a row wakes each of them.
  set_connection_status_1();
  bool first = false;
  bool second = false;
  spawn_waiter(first);
  spawn_waiter(second);
  set_connection_status_2();
  core::run_until_idle(io_);
  EXPECT_TRUE(first && second);
}

TEST_F(ConnectionStatusTest, WaitCanBeCancelledByACompetingTimer) {
  using namespace asio::experimental::awaitable_operators;
  auto clock = std::make_shared<core::ManualClock>();
  int winner = -1;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto result = co_await (wait_for_connection_status_2() || clock->sleep_for(2s));
        winner = static_cast<int>(result.index());
      },
      asio::detached);
  core::run_until_idle(io_);
  EXPECT_EQ(winner, -1);
  clock->advance(2s);
  core::run_until_idle(io_);
  EXPECT_EQ(winner, 1);
  // The cancelled waiter left nothing behind that a later publication could trip over.
  set_connection_status_2();
  core::run_until_idle(io_);
  EXPECT_EQ(winner, 1);
}

}  // namespace
}  // namespace kestro::controlplane
