#include "kestro/assessment/cache_backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kestro/core/runtime.hpp"

namespace kestro::assessment {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return core::run_task(io, std::move(task));
}

TEST(SourceBackoff, KeepsFailingSourceToTheDoublingSchedule) {
  core::ManualClock clock;
  const auto t0 = clock.steady_now();
  SourceBackoff backoff;
  EXPECT_TRUE(cache_entry_is_expired(backoff, t0));

  // Each attempt is made as soon as the record allows it: t0, +1, +3, +7, +15, +31, +63, +123,
  // then every 60 s.
  const std::vector<std::chrono::seconds> attempts = {0s,  1s,   3s,   7s,   15s, 31s,
                                                      63s, 123s, 183s, 243s, 303s};
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const auto at = t0 + attempts[i];
    ASSERT_TRUE(cache_entry_is_expired(backoff, at)) << "attempt " << i;
    if (i > 0) {
      EXPECT_FALSE(cache_entry_is_expired(backoff, at - 1ns)) << "attempt " << i;
    }
    cache_entry_mark_fresh(backoff, false, at);
  }
  EXPECT_EQ(backoff.current_delay, 60s);
}

TEST(SourceBackoff, RefusesHalfASecondAfterAFailureAndResetsOnSuccess) {
  core::ManualClock clock;
  const auto t0 = clock.steady_now();
  SourceBackoff backoff;
  cache_entry_mark_fresh(backoff, false, t0);
  EXPECT_FALSE(cache_entry_is_expired(backoff, t0 + 500ms));
  EXPECT_TRUE(cache_entry_is_expired(backoff, t0 + 1s));
  cache_entry_mark_fresh(backoff, false, t0 + 1s);
  EXPECT_FALSE(cache_entry_is_expired(backoff, t0 + 2s));
  EXPECT_TRUE(cache_entry_is_expired(backoff, t0 + 3s));

  // A success allows the next attempt at once, and the next failure waits 1 s again.
  cache_entry_mark_fresh(backoff, true, t0 + 3s);
  EXPECT_TRUE(cache_entry_is_expired(backoff, t0 + 3s));
  EXPECT_EQ(backoff.current_delay, 1s);
  cache_entry_mark_fresh(backoff, false, t0 + 4s);
  EXPECT_FALSE(cache_entry_is_expired(backoff, t0 + 4s + 999ms));
  EXPECT_TRUE(cache_entry_is_expired(backoff, t0 + 5s));
  // A clock reading earlier than the attempt counts as no time passed.
  EXPECT_FALSE(cache_entry_is_expired(backoff, t0));
}

TEST(SourceBackoff, SaturatesInsteadOfOverflowing) {
  SourceBackoff backoff;
  backoff.max_delay = std::chrono::nanoseconds::max();
  backoff.current_delay = std::chrono::nanoseconds::max() / 2 + 1ns;
  const core::Clock::SteadyTime now{};
  cache_entry_mark_fresh(backoff, false, now);
  cache_entry_mark_fresh(backoff, false, now);
  EXPECT_EQ(backoff.current_delay, std::chrono::nanoseconds::max());
}

TEST(BackoffSlot, RecordsOnTheInjectedMonotonicClock) {
  auto clock = std::make_shared<core::ManualClock>();
  BackoffSlot slot(clock);
  EXPECT_TRUE(run(slot.attempt_allowed()));
  run(slot.record_attempt(false));
  clock->advance(500ms);
  EXPECT_FALSE(run(slot.attempt_allowed()));
  // A change of the wall clock does not shorten the delay.
  clock->set_system(clock->system_now() + 1h);
  EXPECT_FALSE(run(slot.attempt_allowed()));
  clock->advance(500ms);
  EXPECT_TRUE(run(slot.attempt_allowed()));
}

}  // namespace
}  // namespace kestro::assessment
