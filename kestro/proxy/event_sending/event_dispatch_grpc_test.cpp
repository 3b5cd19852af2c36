// The dispatch task against the in-process control plane, through the production client.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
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
using kestro::testing::controlplane::FakeControlPlane;

using testing::receive_confirmation;
using testing::send_command;

class DispatchToControlPlane : public resolvers::testing::ControlPlaneTest {};

TEST_F(DispatchToControlPlane, SendsEveryEventInBatchesAndConfirmsTheStop) {
  fake_.answer_always("ReportEvents", Answer::reply(kestro::EventResponse{}));
  auto queue = EventQueue();
  std::vector<std::string> events;
  for (int i = 0; i < 120; ++i) events.push_back(nlohmann::json{{"n", i}}.dump());
  kestro::testing::run(queue.queue_events(events));

  auto executor = kestro::testing::test_runtime().executor();
  auto channels = make_event_dispatch_channels(executor);
  EventDispatchEnvironment env;
  env.clock = clock_;
  env.pause_detected = [] { return false; };
  auto done = asio::co_spawn(executor, event_dispatch_task(client_, queue, channels, env),
                             asio::use_future);
  ASSERT_TRUE(fake_.wait_for_calls(3));

  kestro::testing::run(send_command(channels.flush_commands, false));
  EXPECT_TRUE(kestro::testing::run(receive_confirmation(channels.stop_done)));
  done.get();

  const auto calls = fake_.calls("ReportEvents");
  ASSERT_EQ(calls.size(), 3u);
  // The two full batches are out together and may arrive in either order; the tail of 20 goes
  // once both have been answered.
  std::vector<nlohmann::json> reports;
  for (const auto& call : calls) {
    reports.push_back(nlohmann::json::parse(call.request_as<kestro::EventRequests>().events()));
    ASSERT_TRUE(reports.back().at("events").is_array());
    EXPECT_EQ(reports.back().at("count"), reports.back().at("events").size());
  }
  EXPECT_EQ(reports.back().at("events").size(), 20u);
  std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
    return a.at("events").at(0).at("n") < b.at("events").at(0).at("n");
  });
  std::vector<std::size_t> sizes;
  std::vector<std::string> received;
  for (const auto& report : reports) {
    sizes.push_back(report.at("events").size());
    for (const auto& event : report.at("events")) received.push_back(event.dump());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(received, events);
}

// A control plane whose reports are answered `delay` after they came, refused while `refuse`
// says so for the report's index, or never answered (held open until the client gives up).
class SlowReports {
 public:
  enum class Mode { Answer, Hold };
  explicit SlowReports(std::chrono::milliseconds delay,
                       std::function<bool(std::size_t)> refuse = {}, Mode mode = Mode::Answer)
      : delay_(delay), refuse_(std::move(refuse)), mode_(mode), thread_([this] { run(); }) {}
  ~SlowReports() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  SlowReports(const SlowReports&) = delete;
  SlowReports& operator=(const SlowReports&) = delete;

  FakeControlPlane::Options options() {
    FakeControlPlane::Options options;
    options.responder =
        [this](const kestro::testing::controlplane::RecordedCall& call) -> std::optional<Answer> {
      if (call.method != "ReportEvents") return std::nullopt;
      return answer(call.request_as<kestro::EventRequests>().events());
    };
    return options;
  }
  // The reports taken, in the order they were answered.
  std::vector<std::string> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Answer answer(std::string report) {
    Answer answer;
    if (mode_ == Mode::Hold) {
      std::lock_guard lock(mutex_);
      ++calls_;
      answer.hold_open = true;
      return answer;
    }
    answer.feed = std::make_shared<kestro::testing::controlplane::StreamFeed>();
    {
      std::lock_guard lock(mutex_);
      const bool refused = refuse_ && refuse_(calls_);
      ++calls_;
      due_.push_back(
          {std::chrono::steady_clock::now() + delay_, answer.feed, refused, std::move(report)});
    }
    wake_.notify_all();
    return answer;
  }

  struct Due {
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<kestro::testing::controlplane::StreamFeed> feed;
    bool refused = false;
    std::string report;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        if (stopping_) return;
        wake_.wait(lock);
        continue;
      }
      if (!stopping_ && std::chrono::steady_clock::now() < due_.front().at) {
        // A copy: the wait lets go of the lock, and a push may move the queue meanwhile.
        const auto at = due_.front().at;
        wake_.wait_until(lock, at);
        continue;
      }
      Due due = std::move(due_.front());
      due_.erase(due_.begin());
      if (!due.refused) accepted_.push_back(std::move(due.report));
      lock.unlock();
      if (due.refused) {
        due.feed->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "reports refused"));
      } else {
        due.feed->push_raw(kestro::EventResponse().SerializeAsString());
        due.feed->finish();
      }
      lock.lock();
    }
  }

  std::chrono::milliseconds delay_;
  std::function<bool(std::size_t)> refuse_;
  Mode mode_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Due> due_;
  std::vector<std::string> accepted_;
  std::size_t calls_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The dispatch task on a strand of the test runtime, over the production client and a control
// plane whose reports are answered by a SlowReports.
class DispatchToSlowControlPlane : public ::testing::Test {
 protected:
  void connect(SlowReports& reports) {
    fake_ = std::make_unique<FakeControlPlane>(reports.options());
    const auto token =
        kestro::testing::controlplane::sign_test_token("https://id.example.test", "t", 3600);
    kestro::testing::run(resolvers::testing::store_transport(
        std::make_shared<controlplane::connection::BearerTokenInjector>(
            controlplane::open_cusp_commander_channel(kestro::testing::test_runtime().executor(),
                                                      fake_->address(), nullptr),
            controlplane::connection::fixed_token_manager(token))));
  }
  void TearDown() override { kestro::testing::run(resolvers::testing::store_transport(nullptr)); }

  // Queues `count` texts {"n":i}, starts the task and returns its end.
  std::future<void> start(std::size_t count, EventDispatchEnvironment env = {}) {
    for (std::size_t i = 0; i < count; ++i) events_.push_back(nlohmann::json{{"n", i}}.dump());
    kestro::testing::run(queue_.queue_events(events_));
    env.pause_detected = [] { return false; };
    env.progress = progress_;
    return asio::co_spawn(strand_, event_dispatch_task(client_, queue_, channels_, env),
                          asio::use_future);
  }
  void stop() {
    asio::co_spawn(strand_, send_command(channels_.flush_commands, false), asio::use_future).get();
    EXPECT_TRUE(
        asio::co_spawn(strand_, receive_confirmation(channels_.stop_done), asio::use_future).get());
  }
  // Every event of the reports taken arrived once, each report's in queue order.
  void expect_every_event_once(const std::vector<std::string>& reports) const {
    std::vector<int> seen(events_.size(), 0);
    for (const auto& text : reports) {
      const auto report = nlohmann::json::parse(text);
      const auto& events = report.at("events");
      EXPECT_EQ(report.at("count"), events.size());
      EXPECT_LE(events.size(), kMaxEventBatch);
      for (std::size_t i = 0; i < events.size(); ++i) {
        const auto n = events[i].at("n").get<std::size_t>();
        ASSERT_LT(n, seen.size());
        ++seen[n];
        if (i > 0) {
          EXPECT_EQ(n, events[i - 1].at("n").get<std::size_t>() + 1);
        }
      }
    }
    for (std::size_t n = 0; n < seen.size(); ++n) EXPECT_EQ(seen[n], 1) << n;
  }

  std::unique_ptr<FakeControlPlane> fake_;
  std::shared_ptr<controlplane::ControlPlaneClient> client_ =
      controlplane::make_grpc_control_plane_client();
  asio::strand<asio::any_io_executor> strand_ =
      asio::make_strand(kestro::testing::test_runtime().executor());
  EventDispatchChannels channels_ = make_event_dispatch_channels(strand_);
  EventQueue queue_ = EventQueue();
  std::shared_ptr<EventDispatchProgress> progress_ = std::make_shared<EventDispatchProgress>();
  std::vector<std::string> events_;
};

// 6,000 events against reports that take 200 ms each: one at a time would take 24 s; with the
// reports out together it takes a few round trips.
TEST_F(DispatchToSlowControlPlane, SeveralReportsAreOutAtOnceAndEveryEventArrivesOnce) {
  SlowReports reports(std::chrono::milliseconds(200));
  connect(reports);
  auto done = start(6000);  // 120 reports
  ASSERT_TRUE(fake_->wait_for_calls(120));
  stop();
  done.get();
  // The server may still count a call whose answer the client has already read.
  EXPECT_GE(fake_->peak_open_calls(), kMaxReportsInFlight);
  EXPECT_EQ(progress_->most_reports_in_flight, kMaxReportsInFlight);
  EXPECT_EQ(progress_->events_sent, 6000u);
  EXPECT_EQ(progress_->abandoned, std::optional<std::size_t>(0));
  const auto accepted = reports.accepted();
  EXPECT_EQ(accepted.size(), 120u);
  expect_every_event_once(accepted);
}

// The first round of reports is refused: each batch goes back once, and once the control plane
// takes reports again every event arrives, none twice.
TEST_F(DispatchToSlowControlPlane, RefusedReportsAreSentAgainWithNothingLostOrDoubled) {
  SlowReports reports(std::chrono::milliseconds(100), [](std::size_t index) { return index < 20; });
  connect(reports);
  auto done = start(1000);  // 20 reports, all out in the first round
  ASSERT_TRUE(fake_->wait_for_calls(20));
  // After the retry delay of one second: one report, then the other 19 together.
  ASSERT_TRUE(fake_->wait_for_calls(40, std::chrono::seconds(10)));
  stop();
  done.get();
  EXPECT_EQ(reports.calls(), 40u);
  EXPECT_EQ(progress_->events_sent, 1000u);
  expect_every_event_once(reports.accepted());
  EXPECT_EQ(kestro::testing::run(queue_.size()), 0u);
}

// A control plane that takes reports and never answers them: the stop ends with its grace period,
// counts everything as not sent, and the calls it gave up are cancelled.
TEST_F(DispatchToSlowControlPlane, AStopWithAControlPlaneThatNeverAnswersEndsWithinItsGrace) {
  SlowReports reports(std::chrono::milliseconds(0), {}, SlowReports::Mode::Hold);
  connect(reports);
  EventDispatchEnvironment env;
  env.stop_grace = [] { return std::chrono::milliseconds(1000); };
  auto done = start(4000, env);  // 80 reports: a full window out, the rest queued
  ASSERT_TRUE(fake_->wait_for_calls(kMaxReportsInFlight));
  const auto stopped = std::chrono::steady_clock::now();
  stop();
  done.get();
  const auto took = std::chrono::steady_clock::now() - stopped;
  // It waited for its grace period, and ended long before the calls' own 30-second deadline.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(progress_->abandoned, std::optional<std::size_t>(4000));
  EXPECT_EQ(progress_->events_sent, 0u);
  EXPECT_EQ(reports.calls(), kMaxReportsInFlight);
  EXPECT_TRUE(fake_->wait_until_idle(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kestro::proxy::event_sending
