#include "kestro/controlplane/pause_detection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kestro/core/runtime.hpp"

namespace kestro::controlplane {
namespace {

using namespace std::chrono_literals;

TEST(PauseDetection, GapBoundaryBetweenTwoTicks) {
  struct Case {
    std::chrono::nanoseconds gap;
    bool pause;
  };
  const Case cases[] = {{65s, false}, {65s + 1ns, true}, {66s, true}, {1s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap.count());
    auto clock = std::make_shared<core::ManualClock>();
    PauseDetection detection(clock);
    pause_tick(detection.pause_flag(), detection.last_tick());
    clock->advance(c.gap);
    EXPECT_EQ(pause_elapsed_exceeded(detection.last_tick()), c.pause);
    pause_tick(detection.pause_flag(), detection.last_tick());
    EXPECT_EQ(detection.pause_flag().load(), c.pause);
    // After the tick the elapsed test is quiet again; only the flag remembers the gap.
    EXPECT_FALSE(pause_elapsed_exceeded(detection.last_tick()));
    EXPECT_EQ(detection.pause_detected(), c.pause);
  }
}

TEST(PauseDetection, FlagStaysUntilTakenOnce) {
  auto clock = std::make_shared<core::ManualClock>();
  PauseDetection detection(clock);
  clock->advance(70s);
  // Before the next tick the elapsed-time test already reports the pause.
  EXPECT_TRUE(detection.pause_detected());
  pause_tick(detection.pause_flag(), detection.last_tick());
  for (int i = 0; i < 5; ++i) {
    clock->advance(1s);
    pause_tick(detection.pause_flag(), detection.last_tick());
    EXPECT_TRUE(detection.pause_detected());
  }
  EXPECT_TRUE(detection.take_pause_flag());
  EXPECT_FALSE(detection.take_pause_flag());
  EXPECT_FALSE(detection.pause_detected());
}

TEST(PauseDetection, WithoutTickerElapsedTimeSinceFirstUseDecides) {
  auto clock = std::make_shared<core::ManualClock>();
  PauseDetection detection(clock);
  clock->advance(65s);
  EXPECT_FALSE(detection.pause_detected());
  clock->advance(1ns);
  EXPECT_TRUE(detection.pause_detected());
  // Nothing ticked, so there is no flag to take.
  EXPECT_FALSE(detection.take_pause_flag());
}

TEST(PauseDetection, ClockReadingEarlierThanLastTickIsNoPause) {
  auto clock = std::make_shared<core::ManualClock>();
  auto last_tick = std::make_shared<LastTick>(clock);
  last_tick->store(clock->steady_now() + 100s);
  EXPECT_FALSE(pause_elapsed_exceeded(last_tick));
}

TEST(PauseDetection, LoopTicksEverySecondAndRaisesTheFlagAfterAFreeze) {
  boost::asio::io_context io;
  auto clock = std::make_shared<core::ManualClock>();
  PauseDetection detection(clock);
  boost::asio::co_spawn(io, pause_detection_loop(detection), boost::asio::detached);
  core::run_until_idle(io);
  EXPECT_EQ(clock->sleepers(), 1u);

  auto start = clock->steady_now();
  clock->advance(1s);
  core::run_until_idle(io);
  EXPECT_EQ(detection.last_tick()->load(), start + 1s);
  for (int i = 0; i < 3; ++i) {
    clock->advance(1s);
    core::run_until_idle(io);
  }
  EXPECT_EQ(detection.last_tick()->load(), start + 4s);
  EXPECT_FALSE(detection.pause_detected());

  // A freeze: the clock jumps 66 s and the sleeping ticker wakes only once, afterwards.
  clock->advance(66s);
  core::run_until_idle(io);
  EXPECT_EQ(detection.last_tick()->load(), start + 70s);
  EXPECT_TRUE(detection.pause_flag().load());
  clock->advance(1s);
  core::run_until_idle(io);
  EXPECT_TRUE(detection.pause_detected());
  EXPECT_TRUE(detection.take_pause_flag());
  EXPECT_FALSE(detection.pause_detected());
  clock->drop_sleepers();
}

TEST(PauseDetection, ProcessWideInstanceStartsQuiet) {
  EXPECT_FALSE(pause_detected());
  EXPECT_FALSE(take_pause_flag());
}

}  // namespace
}  // namespace kestro::controlplane
