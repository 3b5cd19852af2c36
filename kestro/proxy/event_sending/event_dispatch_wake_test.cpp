// The full-batch wake-up of the dispatch task under producers on several threads, against the
// in-process control plane: with a clock that never moves, the idle wait never ends, so every
// report comes from a wake-up, and a wake-up lost in a race between producers and the task would
// leave full batches queued for good.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestro.pb.h"
#include "kestro/proxy/event_sending/event_dispatch.hpp"
#include "kestro/testing/proxy/event_sending/flush_channels.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::event_sending {
namespace {

namespace asio = boost::asio;
using kestro::testing::controlplane::Answer;

using testing::receive_confirmation;
using testing::send_command;

class DispatchWakeUps : public resolvers::testing::ControlPlaneTest {
 protected:
  // The events the control plane has received so far.
  std::vector<std::string> received() const {
    std::vector<std::string> events;
    for (const auto& call : fake_.calls("ReportEvents")) {
      const auto report = nlohmann::json::parse(call.request_as<kestro::EventRequests>().events());
      for (const auto& event : report.at("events")) events.push_back(event.at("e"));
    }
    return events;
  }
};

TEST_F(DispatchWakeUps, EachFullBatchFromSeveralThreadsWakesTheIdleTask) {
  fake_.answer_always("ReportEvents", Answer::reply(kestro::EventResponse{}));
  constexpr std::size_t kThreads = 5;
  constexpr std::size_t kPerThread = kMaxEventBatch / kThreads;
  constexpr std::size_t kRounds = 20;
  auto queue = EventQueue();
  auto executor = asio::make_strand(kestro::testing::test_runtime().executor());
  auto channels = make_event_dispatch_channels(executor);
  EventDispatchEnvironment env;
  env.clock = clock_;  // never advanced
  env.pause_detected = [] { return false; };
  env.progress = std::make_shared<EventDispatchProgress>();
  // Read on the task's strand, where the task writes it.
  const auto reports_sent = [&executor, progress = env.progress] {
    return asio::co_spawn(
               executor,
               [progress]() -> asio::awaitable<std::uint64_t> { co_return progress->reports_sent; },
               asio::use_future)
        .get();
  };
  auto done = asio::co_spawn(executor, event_dispatch_task(client_, queue, channels, env),
                             asio::use_future);
  // A turn through the strand after the task's first: its look at the empty queue is over.
  ASSERT_EQ(reports_sent(), 0u);

  for (std::size_t round = 0; round < kRounds; ++round) {
    // The task is idle, nothing is out: the batch is appended one event at a time, on the
    // producers' own threads at once, as the engine's workers queue them.
    std::vector<std::thread> producers;
    for (std::size_t t = 0; t < kThreads; ++t) {
      producers.emplace_back([&queue, round, t] {
        for (std::size_t i = 0; i < kPerThread; ++i) {
          const std::string text = nlohmann::json{
              {"e",
               std::to_string(round) + "-" + std::to_string(t) + "-" +
                   std::to_string(i)}}.dump();
          queue.write_events_now(
              [&text](controlplane::QueuedEvents& list) {
                list.push_text(text);
                return true;
              },
              [](std::size_t) {});
        }
      });
    }
    for (auto& producer : producers) producer.join();
    ASSERT_TRUE(fake_.wait_for_calls(round + 1)) << "round " << round << ": no report";
    // Answered, and the answer taken, before the next round: the task is idle again, and only a
    // wake-up sends the next batch.
    ASSERT_TRUE(fake_.wait_until_idle(std::chrono::seconds(10)));
    while (reports_sent() < round + 1) std::this_thread::yield();
  }

  kestro::testing::run(send_command(channels.flush_commands, false));
  EXPECT_TRUE(kestro::testing::run(receive_confirmation(channels.stop_done)));
  done.get();
  // One full report per round, and every event once.
  const auto calls = fake_.calls("ReportEvents");
  std::vector<std::size_t> sizes;
  for (const auto& call : calls) {
    sizes.push_back(nlohmann::json::parse(call.request_as<kestro::EventRequests>().events())
                        .at("events")
                        .size());
  }
  EXPECT_EQ(sizes, std::vector<std::size_t>(kRounds, kMaxEventBatch));
  const auto events = received();
  EXPECT_EQ(events.size(), kRounds * kMaxEventBatch);
  EXPECT_EQ(std::set<std::string>(events.begin(), events.end()).size(), events.size());
}

}  // namespace
}  // namespace kestro::proxy::event_sending
