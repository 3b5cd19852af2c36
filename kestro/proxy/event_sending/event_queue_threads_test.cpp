#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/testing/proxy/event_sending/event_queue_inspection.hpp"
#include "kestro/testing/proxy/protocols/shared/event_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::event_sending {
namespace {

using kestro::testing::run;

// Appends on the calling thread (run() would append on the test runtime's one worker).
void queue_here(const EventQueue& queue, std::string text) {
  thread_local boost::asio::io_context io(1);
  EventQueue handle = queue;
  boost::asio::co_spawn(io, handle.queue_event(std::move(text)), boost::asio::detached);
  io.restart();
  io.run();
}

// Runs `each(thread, i)` for i < count on `threads` threads at once.
template <class Each>
void on_threads(std::size_t threads, std::size_t count, Each each) {
  std::vector<std::thread> running;
  std::atomic<std::size_t> ready{0};
  for (std::size_t t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      ++ready;
      while (ready < threads) std::this_thread::yield();
      for (std::size_t i = 0; i < count; ++i) each(t, i);
    });
  }
  for (auto& thread : running) thread.join();
}

// Appends from many threads at once meet the same bounds as appends one after another: at most
// one event past the count limit, never a byte past the byte limit, and every event either kept
// or counted as dropped.
TEST(EventQueueThreads, BoundsHoldExactlyUnderAppendsFromManyThreads) {
  const struct {
    std::size_t limit;
    std::size_t byte_limit;
    std::size_t kept;
  } cases[] = {
      {1000, kEventQueueByteLimit, 1001},  // the count bound
      {100000, 5000, 500},                 // the byte bound: ten bytes an event
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto queue = EventQueue(c.limit, c.byte_limit);
    on_threads(4, 2000, [&](std::size_t, std::size_t) { queue_here(queue, "0123456789"); });
    EXPECT_EQ(run(queue.size()), c.kept);
    EXPECT_EQ(run(queued_texts(queue)).size(), c.kept);
    std::size_t taken = 0;
    for (;;) {
      const auto batch = run(queue.take_batch(50));
      if (batch.events.empty()) break;
      taken += batch.events.size();
      EXPECT_EQ(batch.remaining, c.kept - taken);
    }
    EXPECT_EQ(taken, c.kept);
    EXPECT_FALSE(run(is_over_bound(queue)));
  }
}

// Appends from many threads at once that take the queue past the waker's count wake it, however
// they interleave: in every round the queue goes from empty to a full batch and more, and the
// waker must have been called by the time the appends are done.
TEST(EventQueueThreads, AppendsThatTogetherReachTheWakersCountAlwaysWakeIt) {
  auto queue = EventQueue();
  std::atomic<std::size_t> wakes{0};
  queue.set_waker(50, [&wakes] { ++wakes; });
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = wakes.load();
    on_threads(8, 8, [&](std::size_t, std::size_t) { queue_here(queue, "0123456789"); });
    EXPECT_GT(wakes.load(), before);
    while (!run(queue.take_batch(1000)).events.empty()) {
    }
    if (HasFailure()) break;
  }
}

// The dispatch takes batches while the workers append: nothing is lost or taken twice, no batch
// is larger than asked, and each thread's events come out in the order it queued them.
TEST(EventQueueThreads, BatchesTakenDuringAppendsKeepEachThreadsOrder) {
  auto queue = EventQueue();
  constexpr std::size_t kThreads = 3;
  constexpr std::size_t kEach = 3000;
  std::atomic<bool> appending{true};
  std::vector<std::string> out;
  std::thread taker([&] {
    std::size_t round = 0;
    for (;;) {
      const bool last = !appending;
      auto batch = run(queue.take_batch(1 + round % 70));
      EXPECT_LE(batch.events.size(), 1 + round % 70);
      ++round;
      for (const auto event : batch.events) out.emplace_back(event.text());
      if (last && batch.events.empty()) break;
    }
  });
  on_threads(kThreads, kEach, [&](std::size_t t, std::size_t i) {
    queue_here(queue, std::to_string(t) + ":" + std::to_string(i));
  });
  appending = false;
  taker.join();
  ASSERT_EQ(out.size(), kThreads * kEach);
  EXPECT_EQ(run(queue.size()), 0u);
  std::map<std::string, std::size_t> next;
  for (const auto& text : out) {
    const auto colon = text.find(':');
    const std::string thread = text.substr(0, colon);
    ASSERT_EQ(text.substr(colon + 1), std::to_string(next[thread]++)) << thread;
  }
  for (const auto& [thread, count] : next) EXPECT_EQ(count, kEach) << thread;
}

// A list handed back after a failed send, taken apart in smaller batches, keeps which events the
// engine's writer wrote and which are texts to be checked: a text from elsewhere taken for a
// written one would reach the report unread.
TEST(EventQueueThreads, PartialBatchesKeepWhichEventsWereWritten) {
  const auto written = protocols::shared::testing::written_event_text();
  ASSERT_FALSE(written.empty());
  auto queue = EventQueue();
  std::vector<bool> marks;
  for (std::size_t i = 0; i < 200; ++i) {
    if (i % 3 == 0) {
      run(protocols::shared::testing::queue_written_event(queue));
      marks.push_back(true);
    } else {
      run(queue.queue_event("[" + std::to_string(i) + "]"));
      marks.push_back(false);
    }
  }
  auto first = run(queue.take_batch(120));
  run(queue.requeue(std::move(first.events)));
  std::vector<bool> seen;
  std::vector<std::string> seen_texts;
  for (;;) {
    const auto batch = run(queue.take_batch(7));
    if (batch.events.empty()) break;
    for (const auto event : batch.events) {
      seen.push_back(event.written());
      seen_texts.emplace_back(event.text());
    }
  }
  // The 80 left behind come first, then the 120 put back.
  std::vector<bool> expected(marks.begin() + 120, marks.end());
  expected.insert(expected.end(), marks.begin(), marks.begin() + 120);
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(seen_texts.size(), 200u);
  EXPECT_EQ(seen_texts[0], written);
  EXPECT_EQ(seen_texts[1], "[121]");
  EXPECT_EQ(seen_texts[80], written);
}

}  // namespace
}  // namespace kestro::proxy::event_sending
