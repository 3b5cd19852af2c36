#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kestro/core/async_mutex.hpp"
#include "kestro/core/async_rw_lock.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/interval_timer.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/core/watch.hpp"

namespace kestro::core {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

// co_spawn keeps the lambda (and so its captures) alive for as long as the task runs.
template <class F>
void spawn(asio::io_context& io, F task) {
  asio::co_spawn(io, std::move(task), asio::detached);
}

TEST(RepresentableTimeout, TooLongForTheClockMeansNone) {
  EXPECT_EQ(representable_timeout(0), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(representable_timeout(3600), std::chrono::seconds(3600));
  // Ten billion seconds overflow nanoseconds once added to now; the time-out then never fires.
  EXPECT_EQ(representable_timeout(10'000'000'000ULL), std::nullopt);
  EXPECT_EQ(representable_timeout(UINT64_MAX), std::nullopt);
  const auto longest = representable_timeout(4'000'000'000ULL);
  ASSERT_TRUE(longest.has_value());
  EXPECT_GT(std::chrono::steady_clock::now() + *longest, std::chrono::steady_clock::now());
}

// An alarm fires once its deadline is reached, on the executor it was given, and never once it
// was destroyed; what it held is let go of then. Both clocks, the same contract.
TEST(ClockAlarm, FiresAtItsDeadlineAndNeverOnceDestroyed) {
  asio::io_context io;
  auto manual = std::make_shared<ManualClock>();
  int fired = 0;
  auto kept = manual->alarm_at(manual->steady_now() + 5s, io.get_executor(), [&] { ++fired; });
  auto held = std::make_shared<int>(0);
  auto dropped = manual->alarm_at(manual->steady_now() + 5s, io.get_executor(),
                                  [&fired, held] { fired += 100; });
  dropped.reset();
  EXPECT_EQ(held.use_count(), 1);
  manual->advance(4s);
  run_until_idle(io);
  EXPECT_EQ(fired, 0);
  manual->advance(1s);
  run_until_idle(io);
  EXPECT_EQ(fired, 1);

  SystemClock system;
  int system_fired = 0;
  auto soon =
      system.alarm_at(system.steady_now() + 10ms, io.get_executor(), [&] { ++system_fired; });
  auto never =
      system.alarm_at(system.steady_now() + 10ms, io.get_executor(), [&] { system_fired += 100; });
  never.reset();
  io.restart();
  io.run_for(2s);
  EXPECT_EQ(system_fired, 1);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAcrossSuspensions) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  AsyncMutex mutex;
  std::vector<std::string> order;

  spawn(io, [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back("first in");
    co_await clock->sleep_for(1s);  // held across a suspension
    order.push_back("first out");
  });
  for (int i = 2; i <= 4; ++i) {
    spawn(io, [&, i]() -> awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back("waiter " + std::to_string(i));
    });
  }
  run_until_idle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"first in"}));
  EXPECT_FALSE(mutex.try_lock().owns_lock());

  clock->advance(1s);
  run_until_idle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"first in", "first out", "waiter 2", "waiter 3",
                                             "waiter 4"}));
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  Runtime runtime(4);
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> done{0};
  for (int t = 0; t < 8; ++t) {
    asio::co_spawn(
        runtime.executor(),
        [&]() -> awaitable<void> {
          for (int i = 0; i < 1000; ++i) {
            auto guard = co_await mutex.lock();
            int seen = counter;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = seen + 1;
          }
          ++done;
        },
        asio::detached);
  }
  while (done.load() < 8) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(counter, 8000);
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterIsNotStarved) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  AsyncRwLock lock;
  std::vector<std::string> log;

  spawn(io, [&]() -> awaitable<void> {
    auto g = co_await lock.read();
    log.push_back("reader 1 in");
    co_await clock->sleep_for(1s);
    log.push_back("reader 1 out");
  });
  spawn(io, [&]() -> awaitable<void> {
    auto g = co_await lock.read();
    log.push_back("reader 2 in");
    co_await clock->sleep_for(1s);
  });
  spawn(io, [&]() -> awaitable<void> {
    auto g = co_await lock.write();
    log.push_back("writer in");
    co_await clock->sleep_for(1s);
    log.push_back("writer out");
  });
  // A reader arriving after the writer waits behind it.
  spawn(io, [&]() -> awaitable<void> {
    auto g = co_await lock.read();
    log.push_back("reader 3 in");
  });
  run_until_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"reader 1 in", "reader 2 in"}));

  clock->advance(1s);
  run_until_idle(io);
  EXPECT_EQ(log,
            (std::vector<std::string>{"reader 1 in", "reader 2 in", "reader 1 out", "writer in"}));
  clock->advance(1s);
  run_until_idle(io);
  EXPECT_EQ(log.back(), "reader 3 in");
  EXPECT_EQ(log[log.size() - 2], "writer out");
}

TEST(AsyncRwLock, TryReadGrantsOnlyWhatReadWouldGrantAtOnce) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  AsyncRwLock lock;
  std::vector<std::string> log;

  // Free, and beside another reader: granted, and it counts as a reader.
  auto first = lock.try_read();
  ASSERT_TRUE(first.owns_lock());
  EXPECT_TRUE(lock.try_read().owns_lock());
  spawn(io, [&]() -> awaitable<void> {
    auto g = co_await lock.write();
    log.push_back("writer in");
    co_await clock->sleep_for(1s);
    log.push_back("writer out");
  });
  run_until_idle(io);
  EXPECT_TRUE(log.empty()) << "the writer waits for the plain reader";
  // A writer waiting: refused, so that plain readers cannot starve it either.
  EXPECT_FALSE(lock.try_read().owns_lock());

  first.unlock();
  run_until_idle(io);
  EXPECT_EQ(log, (std::vector<std::string>{"writer in"}));
  EXPECT_FALSE(lock.try_read().owns_lock()) << "a writer holds it";
  clock->advance(1s);
  run_until_idle(io);
  EXPECT_EQ(log.back(), "writer out");
  EXPECT_TRUE(lock.try_read().owns_lock());
}

TEST(Watch, EveryPublishWakesAllWaitersAndFreshReceiversHaveSeenTheValue) {
  asio::io_context io;
  Watch<int> watch(1);
  auto fresh = watch.subscribe();
  EXPECT_FALSE(fresh.has_changed());
  EXPECT_EQ(fresh.get(), 1);

  std::vector<int> woken;
  auto r1 = watch.subscribe();
  auto r2 = watch.subscribe();
  spawn(io, [&]() -> awaitable<void> {
    co_await r1.changed();
    woken.push_back(r1.get());
  });
  spawn(io, [&]() -> awaitable<void> {
    co_await r2.changed();
    woken.push_back(r2.get());
  });
  run_until_idle(io);
  EXPECT_TRUE(woken.empty());

  watch.publish(1);  // an equal value still counts as a change
  run_until_idle(io);
  EXPECT_EQ(woken, (std::vector<int>{1, 1}));
  EXPECT_FALSE(r1.has_changed());
  EXPECT_TRUE(fresh.has_changed());

  // A change published before the wait starts is not missed.
  watch.publish(5);
  bool returned = false;
  spawn(io, [&]() -> awaitable<void> {
    co_await r1.changed();
    returned = true;
  });
  run_until_idle(io);
  EXPECT_TRUE(returned);
  EXPECT_EQ(watch.subscribe().get_and_mark_seen(), 5);
}

TEST(IntervalTimer, FirstTickAtOnceThenFixedPeriodWithMissedTicksInABurst) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->steady_now();
  std::vector<std::chrono::seconds> ticks;
  bool hold = false;
  auto held = std::make_shared<ManualClock>();

  spawn(io, [&]() -> awaitable<void> {
    IntervalTimer timer(clock, 60s);
    for (;;) {
      const auto at = co_await timer.tick();
      ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - start));
      if (hold) {
        hold = false;
        co_await held->sleep_for(1s);  // the owner is held up
      }
    }
  });
  run_until_idle(io);
  EXPECT_EQ(ticks, (std::vector<std::chrono::seconds>{0s}));

  clock->advance(59s);
  run_until_idle(io);
  EXPECT_EQ(ticks.size(), 1u);
  clock->advance(1s);
  run_until_idle(io);
  EXPECT_EQ(ticks.back(), 60s);

  hold = true;
  clock->advance(60s);  // tick at 120, then held
  run_until_idle(io);
  clock->advance(130s);  // now 250: the ticks at 180 and 240 were missed
  held->advance(1s);
  run_until_idle(io);
  EXPECT_EQ(ticks, (std::vector<std::chrono::seconds>{0s, 60s, 120s, 180s, 240s}));
  clock->advance(49s);
  run_until_idle(io);
  EXPECT_EQ(ticks.size(), 5u);
  clock->advance(1s);
  run_until_idle(io);
  EXPECT_EQ(ticks.back(), 300s);
  clock->drop_sleepers();
}

}  // namespace
}  // namespace kestro::core
