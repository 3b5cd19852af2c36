#include "kestro/proxy/event_sending/event_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/event_sending/event_queue_inspection.hpp"
#include "kestro/testing/proxy/protocols/shared/event_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::event_sending {
namespace {

using core::log::Level;
using kestro::testing::run;
using ::testing::ElementsAre;

constexpr std::string_view kTarget = "kestro_proxy::event_sending";

std::vector<std::string> texts(std::size_t n, std::string_view prefix = "event-") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

TEST(EventQueue, AppendsInOrderAndLogsTheLength) {
  kestro::testing::LogCapture logs;
  auto queue = EventQueue();
  run(queue.queue_event("a"));
  run(queue.queue_events({"b", "c"}));
  EXPECT_THAT(run(queued_texts(queue)), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(logs.contains(Level::Debug, kTarget, "Event queue has 1 events."));
  EXPECT_TRUE(logs.contains(Level::Debug, kTarget, "Event queue has 3 events."));

  auto batch = run(queue.take_batch(2));
  EXPECT_THAT(batch.events, ElementsAre("a", "b"));
  EXPECT_EQ(batch.remaining, 1u);
  EXPECT_TRUE(run(queue.has_events()));
  batch = run(queue.take_batch(2));
  EXPECT_THAT(batch.events, ElementsAre("c"));
  EXPECT_EQ(batch.remaining, 0u);
  EXPECT_FALSE(run(queue.has_events()));
}

// A written event reaches the report as written, whether queued or put back; a text from
// elsewhere stays a text to be checked.
TEST(EventQueue, WrittenEventsStayWrittenThroughTheQueue) {
  const auto written = protocols::shared::testing::written_event_text();
  ASSERT_FALSE(written.empty());

  auto queue = EventQueue();
  run(queue.queue_event(R"({"raw":1})"));
  run(protocols::shared::testing::queue_written_event(queue));
  auto batch = run(queue.take_batch(50));
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_FALSE(batch.events[0].written());
  EXPECT_TRUE(batch.events[1].written());
  EXPECT_EQ(batch.events[1].text(), written);

  run(queue.requeue(std::move(batch.events)));
  batch = run(queue.take_batch(50));
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_FALSE(batch.events[0].written());
  EXPECT_TRUE(batch.events[1].written());
}

// The ERROR records of dropped events.
std::vector<std::string> drop_records(const kestro::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& record : logs.records_for(kTarget)) {
    if (record.level == Level::Error) out.push_back(record.message);
  }
  return out;
}

// At exactly the limit one more event is taken; past it, single events and whole lists are dropped
// with an ERROR record naming the limit. The default limit is the process-wide 170000.
TEST(EventQueue, LimitIsABoundOnGrowth) {
  const struct {
    std::optional<std::size_t> limit;
    std::size_t expected_limit;
  } cases[] = {{3, 3}, {0, 0}, {std::nullopt, kDefaultEventQueueLimit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_limit);
    kestro::testing::LogCapture logs;
    auto queue = EventQueue(c.limit);
    run(queue.queue_events(texts(c.expected_limit)));
    EXPECT_FALSE(run(is_over_bound(queue)));
    run(queue.queue_event("one more"));
    EXPECT_EQ(run(queue.size()), c.expected_limit + 1);
    EXPECT_TRUE(drop_records(logs).empty());

    run(queue.queue_event("dropped"));
    run(queue.queue_events({"dropped too", "and this"}));
    EXPECT_EQ(run(queue.size()), c.expected_limit + 1);
    EXPECT_EQ(drop_records(logs),
              std::vector<std::string>{"Reached event queue memory boundary of " +
                                       std::to_string(c.expected_limit) + "; 1 events dropped"});
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find("dropped too"), std::string::npos) << record.message;
    }
  }
}

// Events carry request headers: a few thousand large ones must not hold gigabytes. The bytes of
// queued text have a bound of their own, and taking a batch gives its bytes back.
TEST(EventQueue, BytesOfTextAreBoundedAsWellAsTheCount) {
  kestro::testing::LogCapture logs;
  auto queue = EventQueue(std::nullopt, 100);
  run(queue.queue_events({std::string(60, 'a'), std::string(40, 'b')}));  // exactly 100 bytes
  EXPECT_FALSE(run(is_over_bound(queue)));
  run(queue.queue_event("c"));  // one byte past the bound
  run(queue.queue_events({"d", "e"}));
  EXPECT_EQ(run(queue.size()), 2u);
  EXPECT_EQ(drop_records(logs),
            std::vector<std::string>{
                "Reached event queue memory boundary of 100 bytes; 1 events dropped"});

  (void)run(queue.take_batch(1));  // the 60 bytes are free again
  run(queue.queue_event(std::string(60, 'f')));
  EXPECT_EQ(run(queue.size()), 2u);
  run(queue.queue_event(std::string(1, 'g')));
  EXPECT_EQ(run(queue.size()), 2u);
}

// A full queue under load drops thousands of events a second: they are reported with their count,
// not one record each.
TEST(EventQueue, DropsAreReportedAtMostOnceASecondWithTheirCount) {
  kestro::testing::LogCapture logs;
  auto queue = EventQueue(0);
  run(queue.queue_event("kept"));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) run(queue.queue_event("dropped"));
  const auto records = drop_records(logs);
  if (std::chrono::steady_clock::now() - started < kDropReportInterval) {
    EXPECT_EQ(records, std::vector<std::string>{
                           "Reached event queue memory boundary of 0; 1 events dropped"});
  }
  EXPECT_LE(records.size(), 2u);

  std::this_thread::sleep_for(kDropReportInterval);
  run(queue.queue_events({"x", "y"}));
  const auto later = drop_records(logs);
  ASSERT_EQ(later.size(), records.size() + 1);
  // Everything since the last record: the rest of the thousand and these two.
  EXPECT_THAT(later.back(), ::testing::StartsWith("Reached event queue memory boundary of 0; "));
  if (records.size() == 1) {
    EXPECT_EQ(later.back(), "Reached event queue memory boundary of 0; 1001 events dropped");
  }
}

// The drops after the last record wait for a later drop, which may never come: the stop writes
// them whenever they wait, the dispatch task's wake-ups once their interval has passed.
TEST(EventQueue, TheDropsOfTheLastWindowAreWrittenOnRequest) {
  kestro::testing::LogCapture logs;
  auto queue = EventQueue(std::nullopt, 10);
  EXPECT_EQ(queue.log_unreported_drops(), 0u);  // nothing waits: nothing written
  run(queue.queue_event(std::string(10, 'a')));
  const auto started = std::chrono::steady_clock::now();
  run(queue.queue_event("b"));          // written at once
  run(queue.queue_events({"c", "d"}));  // waits for the interval
  run(queue.queue_event("e"));          // and this
  const bool quick = std::chrono::steady_clock::now() - started < kDropReportInterval;
  if (quick) {
    EXPECT_EQ(queue.log_unreported_drops_if_due(), 0u);
    EXPECT_EQ(drop_records(logs),
              std::vector<std::string>{"Reached event queue memory boundary of 10 bytes; "
                                       "1 events dropped"});
    EXPECT_EQ(queue.log_unreported_drops(), 3u);
    EXPECT_EQ(drop_records(logs),
              (std::vector<std::string>{
                  "Reached event queue memory boundary of 10 bytes; 1 events dropped",
                  "Reached event queue memory boundary of 10 bytes; 3 events dropped"}));
  }
  EXPECT_EQ(queue.log_unreported_drops(), 0u);
  const auto written = drop_records(logs).size();

  run(queue.queue_event("f"));
  std::this_thread::sleep_for(kDropReportInterval);
  EXPECT_EQ(queue.log_unreported_drops_if_due(), 1u);
  EXPECT_EQ(drop_records(logs).size(), written + 1);
  EXPECT_EQ(drop_records(logs).back(),
            "Reached event queue memory boundary of 10 bytes; 1 events dropped");
  EXPECT_EQ(queue.log_unreported_drops_if_due(), 0u);
}

TEST(EventQueue, HandlesShareOneList) {
  auto queue = EventQueue();
  EventQueue copy = queue;
  run(copy.queue_event("shared"));
  EXPECT_THAT(run(queued_texts(queue)), ElementsAre("shared"));

  auto global = global_event_queue();
  run(global_event_queue().queue_event("global"));
  auto batch = run(global.take_batch(50));
  EXPECT_THAT(batch.events, ElementsAre("global"));
}

// Every worker thread appends once per request. An append must finish on its own thread, in the
// same turn, however many others append at once: one that waited for another thread to hand it
// the queue would line the workers up behind each other's wake-ups.
TEST(EventQueue, AppendsFromManyThreadsFinishAtOnceAndLoseNothing) {
  auto queue = EventQueue();
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kEach = 2000;
  std::atomic<std::size_t> unfinished{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      boost::asio::io_context io(1);
      std::size_t done = 0;
      for (const auto& text : texts(kEach, "thread-" + std::to_string(t) + "-")) {
        boost::asio::co_spawn(io, queue.queue_event(text), [&](std::exception_ptr) { ++done; });
      }
      io.poll();  // no blocking run: what is not finished now waited for someone
      unfinished += kEach - done;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unfinished, 0u);
  const auto all = run(queued_texts(queue));
  ASSERT_EQ(all.size(), kThreads * kEach);
  // Each thread's events keep their order.
  for (std::size_t t = 0; t < kThreads; ++t) {
    const std::string prefix = "thread-" + std::to_string(t) + "-";
    std::size_t next = 0;
    for (const auto& text : all) {
      if (text.starts_with(prefix)) {
        EXPECT_EQ(text, prefix + std::to_string(next++));
      }
    }
    EXPECT_EQ(next, kEach);
  }
}

// What a failed report puts back goes before everything not yet taken, in the order its batches
// were taken in, whichever failed first; it was admitted once, so the bounds never drop it, while
// it counts towards them. Each dropped event is counted.
TEST(EventQueue, WhatIsPutBackGoesFirstInPlaceOrderAndIsNeverDropped) {
  kestro::testing::LogCapture logs;
  auto queue = EventQueue(3);
  run(queue.queue_events(texts(4)));  // at the limit one more is still taken
  auto first = run(queue.take_batch(2));
  auto second = run(queue.take_batch(2));
  run(queue.queue_events({"late-0", "late-1"}));
  // The second batch fails first.
  queue.put_back(PutBack{std::move(second.events), 8, 1, {}});
  queue.put_back(PutBack{std::move(first.events), 7, 1, {}});
  EXPECT_EQ(run(queue.size()), 6u);
  EXPECT_THAT(run(queued_texts(queue)),
              ElementsAre("event-0", "event-1", "event-2", "event-3", "late-0", "late-1"));
  run(queue.queue_event("dropped"));  // the queue is past its limit
  EXPECT_EQ(run(queue.size()), 6u);
  EXPECT_EQ(queue.dropped(), 1u);

  // Whole batches, merged up to the size asked for, then the producers' events.
  auto batch = run(queue.take_batch(5));
  EXPECT_THAT(batch.events, ElementsAre("event-0", "event-1", "event-2", "event-3", "late-0"));
  EXPECT_EQ(batch.place, std::optional<std::uint64_t>(7));
  EXPECT_EQ(batch.failures, 1u);
  EXPECT_EQ(batch.remaining, 1u);
  // A batch put back that does not fit in what is left of one goes first in the next.
  queue.put_back(PutBack{std::move(batch.events), 7, 2, {}});
  batch = run(queue.take_batch(3));
  EXPECT_THAT(batch.events, ElementsAre("event-0", "event-1", "event-2"));
  EXPECT_EQ(batch.failures, 2u);
  batch = run(queue.take_batch(3));
  EXPECT_THAT(batch.events, ElementsAre("event-3", "late-0", "late-1"));
  EXPECT_EQ(run(queue.size()), 0u);
  run(queue.queue_events({"a", "b"}));
  batch = run(queue.take_batch(3));
  EXPECT_THAT(batch.events, ElementsAre("a", "b"));
  EXPECT_FALSE(batch.place.has_value());
  EXPECT_EQ(queue.dropped(), 1u);
}

// Put-back events wait for their time; the producers' events go meanwhile. A probe passes over
// a batch that failed twice or more while anything else is there, and takes it when nothing is.
TEST(EventQueue, PutBackEventsWaitForTheirTimeAndAProbeTriesOthersFirst) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto queue = EventQueue();
  run(queue.queue_events({"fresh"}));
  queue.put_back(PutBack{run(queue.take_batch(1)).events, 1, 2, t0 + seconds(2)});
  run(queue.queue_events({"fresh-2"}));
  auto ready = queue.readiness(t0);
  EXPECT_EQ(ready.events, 1u);
  EXPECT_FALSE(ready.put_back_due);
  EXPECT_EQ(ready.next_due, t0 + seconds(2));
  auto batch = run(queue.take_batch(50, t0));
  EXPECT_THAT(batch.events, ElementsAre("fresh-2"));

  ready = queue.readiness(t0 + seconds(2));
  EXPECT_EQ(ready.events, 1u);
  EXPECT_TRUE(ready.put_back_due);
  EXPECT_FALSE(ready.next_due.has_value());

  // Due, but failed twice: a probe takes the producers' events first.
  run(queue.queue_events({"fresh-3"}));
  batch = run(queue.take_batch(50, t0 + seconds(2), true));
  EXPECT_THAT(batch.events, ElementsAre("fresh-3"));
  batch = run(queue.take_batch(50, t0 + seconds(2), true));
  EXPECT_THAT(batch.events, ElementsAre("fresh"));
  EXPECT_EQ(batch.failures, 2u);
  EXPECT_FALSE(run(queue.has_events()));
}

}  // namespace
}  // namespace kestro::proxy::event_sending
