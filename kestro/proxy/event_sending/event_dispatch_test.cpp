#include "kestro/proxy/event_sending/event_dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kestro/core/runtime.hpp"
#include "kestro/testing/controlplane/mock_control_plane_client.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/event_sending/event_queue_inspection.hpp"

namespace kestro::proxy::event_sending {
namespace {

namespace asio = boost::asio;
namespace cp = controlplane;
using core::log::Level;
using kestro::testing::controlplane::MockControlPlaneClient;
using kestro::testing::controlplane::ready_answer;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::_;

constexpr std::string_view kTarget = "kestro_proxy::event_sending";

cp::ControlPlaneResult<void> failure() {
  return core::unexpected(cp::ControlPlaneError::tonic_response_error("unavailable"));
}
std::string failure_text() { return failure().error().message(); }

std::vector<std::string> texts(std::size_t n, std::string_view prefix = "secret-event-") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

// A dispatch task on a private queue, a manual clock and a single-threaded io_context that the
// test steps by hand: nothing sleeps, every wait is a position on the manual clock.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    auto mock = std::make_unique<MockControlPlaneClient>();
    mock_ = mock.get();
    client_ = kestro::testing::controlplane::share_control_plane_client(std::move(mock));
    ON_CALL(*mock_, report_events(_)).WillByDefault([this](std::vector<std::string> events) {
      batches_.push_back(events);
      auto answer = cp::ControlPlaneResult<void>{};
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      } else if (fail_always_) {
        answer = failure();
      }
      return ready_answer(answer);
    });
    EXPECT_CALL(*mock_, report_events(_)).Times(::testing::AnyNumber());
  }

  ~Dispatch() override {
    // A task that could not be stopped through its protocol (its command channel closed) is
    // cancelled, so that its frame and what it holds are let go of.
    if (done_.valid() && !ended()) cancel_task_.emit(asio::cancellation_type::terminal);
    clock_->drop_sleepers();
    settle();
  }

  void start() {
    EventDispatchEnvironment env;
    env.clock = clock_;
    env.pause_detected = [this] { return paused_; };
    env.take_pause_flag = [this] { return std::exchange(paused_, false); };
    env.subscribe_connection_status = [this] { return status_.subscribe(); };
    env.stop_grace = [this] { return stop_grace_; };
    env.max_reports_in_flight = max_in_flight_;
    env.progress = progress_ = std::make_shared<EventDispatchProgress>();
    done_ = asio::co_spawn(io_, event_dispatch_task(client_, queue_, channels_, env),
                           asio::bind_cancellation_slot(cancel_task_.slot(), asio::use_future));
    settle();
  }
  void settle() { core::run_until_idle(io_); }
  void advance(nanoseconds by) {
    clock_->advance(by);
    settle();
  }
  void queue(std::vector<std::string> events) {
    core::run_task(io_, queue_.queue_events(std::move(events)));
    settle();
  }
  void command(bool keep_running) {
    ASSERT_TRUE(channels_.flush_commands->try_send(boost::system::error_code{}, keep_running));
    settle();
  }
  bool confirmed(FlushDoneChannel& channel) {
    bool got = false;
    while (channel.try_receive([&](boost::system::error_code) { got = true; })) {
    }
    return got;
  }
  bool ended() { return done_.wait_for(seconds(0)) == std::future_status::ready; }
  // Ends the task through its own protocol, so its frame is released cleanly.
  void stop() {
    fail_always_ = false;
    answers_.clear();
    command(false);
    EXPECT_TRUE(confirmed(*channels_.stop_done));
    EXPECT_TRUE(ended());
  }
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& b : batches_) sizes.push_back(b.size());
    return sizes;
  }
  std::size_t attempts() const {
    std::size_t n = 0;
    for (const auto& r : logs_.records_for(kTarget)) {
      n += r.message == "Looking for events to send..." ? 1 : 0;
    }
    return n;
  }
  std::vector<std::string> records_at(Level level) const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records_for(kTarget)) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  // The control plane answers each report `delay` after it came (on the manual clock), taking it
  // when `accepts` says so for the report's index (all when empty); it counts the reports out.
  void answer_slowly(nanoseconds delay, std::function<bool(std::size_t)> accepts = {}) {
    ON_CALL(*mock_, report_events(_))
        .WillByDefault([this, delay, accepts](std::vector<std::string> events) {
          const std::size_t index = calls_++;
          return slow_answer(std::move(events), delay, !accepts || accepts(index));
        });
  }
  asio::awaitable<cp::ControlPlaneResult<void>> slow_answer(std::vector<std::string> events,
                                                            nanoseconds delay, bool accept) {
    peak_out_ = std::max(peak_out_, ++out_);
    launched_.push_back({events.front(), clock_->steady_now()});
    // Given back however the call ends: a report given up by a stop is cancelled in its sleep.
    struct Out {
      std::size_t& n;
      ~Out() { --n; }
    } const out{out_};
    co_await clock_->sleep_for(delay);
    batches_.push_back(events);
    if (!accept) co_return failure();
    accepted_.push_back(std::move(events));
    co_return cp::ControlPlaneResult<void>{};
  }
  // Every accepted text exactly once, each report's texts consecutive in queue order.
  void expect_each_text_accepted_once(std::size_t count) const {
    std::vector<int> seen(count, 0);
    for (const auto& batch : accepted_) {
      EXPECT_LE(batch.size(), kMaxEventBatch);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto index = std::stoul(batch[i].substr(std::string_view("secret-event-").size()));
        ASSERT_LT(index, count);
        ++seen[index];
        if (i > 0) {
          EXPECT_EQ(batch[i],
                    "secret-event-" + std::to_string(std::stoul(batch[i - 1].substr(13)) + 1));
        }
      }
    }
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << "secret-event-" << i;
  }
  std::vector<std::string> drop_records() const {
    std::vector<std::string> out;
    for (const auto& message : records_at(Level::Error)) {
      if (message.starts_with("Reached event queue memory boundary")) out.push_back(message);
    }
    return out;
  }

  void expect_no_event_text_logged() const {
    for (const auto& r : logs_.records()) {
      EXPECT_EQ(r.message.find("secret-event"), std::string::npos) << r.message;
    }
  }

  kestro::testing::LogCapture logs_;
  asio::cancellation_signal cancel_task_;  // outlives the io_context and the task
  asio::io_context io_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  EventQueue queue_ = EventQueue();
  EventDispatchChannels channels_ = make_event_dispatch_channels(io_.get_executor());
  MockControlPlaneClient* mock_ = nullptr;
  std::shared_ptr<cp::ControlPlaneClient> client_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::vector<std::string>> accepted_;  // by answer_slowly
  // By answer_slowly: each report's first text and when it went out.
  std::vector<std::pair<std::string, core::Clock::SteadyTime>> launched_;
  std::size_t calls_ = 0;
  std::size_t out_ = 0;
  std::size_t peak_out_ = 0;
  std::deque<cp::ControlPlaneResult<void>> answers_;
  bool fail_always_ = false;
  bool paused_ = false;
  nanoseconds stop_grace_ = kStopGrace;
  std::size_t max_in_flight_ = kMaxReportsInFlight;
  std::shared_ptr<EventDispatchProgress> progress_;
  core::Watch<cp::ConnectionStatus> status_{0};
  std::future<void> done_;
};

TEST_F(Dispatch, SendsBatchesOfFiftyBackToBackThenWaitsThirtySeconds) {
  queue(texts(120));
  start();
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{50, 50, 20}));
  std::vector<std::string> sent;
  for (const auto& b : batches_) sent.insert(sent.end(), b.begin(), b.end());
  EXPECT_EQ(sent, texts(120));
  // (This control plane answers at once: each report has ended before the next goes out.)
  EXPECT_EQ(records_at(Level::Info),
            (std::vector<std::string>{
                "Starting the event reporting thread", "Sending 50 events with 70 remaining.",
                "50 events sent successfully.", "Sending 50 events with 20 remaining.",
                "50 events sent successfully.", "Sending 20 events with 0 remaining.",
                "20 events sent successfully."}));
  EXPECT_EQ(attempts(), 3u);  // the last batch left nothing behind: the idle wait follows it

  advance(seconds(30) - nanoseconds(1));
  EXPECT_EQ(attempts(), 3u);
  queue(texts(1));
  advance(nanoseconds(1));
  EXPECT_EQ(attempts(), 4u);
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{50, 50, 20, 1}));
  expect_no_event_text_logged();
  stop();
}

TEST_F(Dispatch, FailedSendsRequeueTheBatchAndBackOffUntilASuccess) {
  queue({"secret-event-a", "secret-event-b"});
  // On the first failure, an event queued while the batch was out goes after the batch: the batch
  // goes back before everything taken after it.
  ON_CALL(*mock_, report_events(_))
      .WillByDefault(
          [this](std::vector<std::string> events) -> asio::awaitable<cp::ControlPlaneResult<void>> {
            batches_.push_back(events);
            if (batches_.size() == 1) co_await queue_.queue_event("secret-event-late");
            co_return batches_.size() <= 7 || batches_.size() == 9 ? failure()
                                                                   : cp::ControlPlaneResult<void>{};
          });
  start();
  ASSERT_EQ(batches_.size(), 1u);
  EXPECT_EQ(core::run_task(io_, queued_texts(queue_)),
            (std::vector<std::string>{"secret-event-a", "secret-event-b", "secret-event-late"}));
  EXPECT_EQ(
      records_at(Level::Error),
      std::vector<std::string>{"Event dispatch error: Unable to log event: " + failure_text()});

  // Consecutive failures: 1, 2, 4, 8, 16, 30 seconds; the seventh attempt succeeds.
  for (const auto delay :
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30)}) {
    const auto before = batches_.size();
    advance(delay - nanoseconds(1));
    EXPECT_EQ(batches_.size(), before) << delay.count();
    advance(nanoseconds(1));
    EXPECT_EQ(batches_.size(), before + 1) << delay.count();
  }
  EXPECT_EQ(batches_.size(), 7u);
  advance(seconds(30));
  ASSERT_EQ(batches_.size(), 8u);  // succeeded: the delay is back at one second
  EXPECT_TRUE(core::run_task(io_, queued_texts(queue_)).empty());

  queue({"secret-event-c"});
  advance(seconds(30));            // the idle wait after the success
  ASSERT_EQ(batches_.size(), 9u);  // fails again (the ninth answer)...
  ON_CALL(*mock_, report_events(_)).WillByDefault([this](std::vector<std::string> events) {
    batches_.push_back(events);
    return ready_answer(cp::ControlPlaneResult<void>{});
  });
  advance(seconds(1) - nanoseconds(1));
  EXPECT_EQ(batches_.size(), 9u);
  advance(nanoseconds(1));  // ...and is retried after one second, not 30
  EXPECT_EQ(batches_.size(), 10u);
  expect_no_event_text_logged();
  stop();
}

// A busy engine queues thousands of events a second: a whole idle wait would let the queue run to
// its limit, so a full batch ends the wait; fewer events wait for its end.
TEST_F(Dispatch, AFullBatchEndsTheIdleWait) {
  start();
  queue(texts(49));
  EXPECT_TRUE(batches_.empty());
  queue(texts(1));
  EXPECT_EQ(batch_sizes(), std::vector<std::size_t>{50});

  queue(texts(120));  // one append past the batch size: sent back to back
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{50, 50, 50, 20}));

  queue(texts(49));
  advance(seconds(30) - nanoseconds(1));
  EXPECT_EQ(batches_.size(), 4u);
  advance(nanoseconds(1));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{50, 50, 50, 20, 49}));
  stop();
}

TEST_F(Dispatch, FlushCommands) {
  const struct {
    bool keep_running;
    bool healthy;
    std::size_t queued;
    std::vector<std::size_t> batches;
  } cases[] = {
      // Fewer than a full batch: the idle wait holds them until the command.
      {true, true, 45, {45}},  {false, true, 45, {45}},  {false, true, 0, {}},
      {true, false, 45, {45}}, {false, false, 45, {45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keep_running << c.healthy << c.queued);
    logs_.clear();
    batches_.clear();
    fail_always_ = !c.healthy;
    queue_ = EventQueue();
    channels_ = make_event_dispatch_channels(io_.get_executor());
    start();
    EXPECT_EQ(attempts(), 1u);  // found nothing, waiting
    queue(texts(c.queued));
    command(c.keep_running);
    EXPECT_EQ(batch_sizes(), c.batches);
    auto& confirmation = c.keep_running ? *channels_.flush_done : *channels_.stop_done;
    auto& other = c.keep_running ? *channels_.stop_done : *channels_.flush_done;
    EXPECT_TRUE(confirmed(confirmation));
    EXPECT_FALSE(confirmed(other));
    EXPECT_EQ(ended(), !c.keep_running);
    const auto errors = records_at(Level::Error);
    if (c.healthy) {
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(core::run_task(io_, queue_.size()), 0u);
    } else {
      EXPECT_EQ(errors, (std::vector<std::string>{
                            "Event dispatch error: Unable to log event: " + failure_text(),
                            "Unable to send all events. 45 events could not be sent."}));
      EXPECT_EQ(core::run_task(io_, queue_.size()), 45u);
    }
    expect_no_event_text_logged();
    if (c.keep_running) {
      // Still running, and a later command is served the same way.
      const auto attempts_before = attempts();
      advance(c.healthy ? seconds(30) : seconds(1));
      EXPECT_EQ(attempts(), attempts_before + 1);
      stop();
    }
  }
}

// The flush drains the whole queue, batch after batch, before it confirms.
TEST_F(Dispatch, AFlushDuringTheRetryWaitSendsEveryBatchThenConfirms) {
  queue(texts(75));
  answers_.push_back(failure());
  start();
  EXPECT_EQ(batch_sizes(), std::vector<std::size_t>{50});  // failed and put back
  command(true);
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{50, 50, 25}));
  EXPECT_TRUE(confirmed(*channels_.flush_done));
  EXPECT_EQ(core::run_task(io_, queue_.size()), 0u);
  stop();
}

TEST_F(Dispatch, AClosedCommandChannelIsLoggedOnceAndWaitsKeepTheirLength) {
  start();
  channels_.flush_commands->close();
  settle();
  const std::string closed = "Couldn't read flush-events command. Channel is closed.";
  EXPECT_EQ(records_at(Level::Error), std::vector<std::string>{closed});
  EXPECT_EQ(attempts(), 1u);
  for (int i = 0; i < 3; ++i) {
    advance(seconds(30) - nanoseconds(1));
    EXPECT_EQ(attempts(), 1u + i);
    advance(nanoseconds(1));
    EXPECT_EQ(attempts(), 2u + i);
  }
  EXPECT_EQ(records_at(Level::Error), std::vector<std::string>{closed});
  // A failure's retry delay is kept as well.
  fail_always_ = true;
  queue(texts(1));
  advance(seconds(30));
  EXPECT_EQ(batches_.size(), 1u);
  advance(seconds(1) - nanoseconds(1));
  EXPECT_EQ(batches_.size(), 1u);
  advance(nanoseconds(1));
  EXPECT_EQ(batches_.size(), 2u);
}

TEST_F(Dispatch, PauseWaitsForTheConnectionStatusAtMostTwoSeconds) {
  const std::string broken =
      "Connection to Kestro Cloud broken. Waiting for connection to be reestablished.";
  const std::string timed_out =
      "Connection to Kestro Cloud took too long to reestablish and timed out.";
  paused_ = true;
  start();
  EXPECT_TRUE(logs_.contains(Level::Info, kTarget, broken));
  EXPECT_EQ(attempts(), 0u);
  advance(seconds(2) - nanoseconds(1));
  EXPECT_EQ(attempts(), 0u);
  advance(nanoseconds(1));
  EXPECT_TRUE(logs_.contains(Level::Warn, kTarget, timed_out));
  EXPECT_EQ(attempts(), 1u);

  // The wait took the pause: later cycles go without one, and a busy queue is sent back to back.
  logs_.clear();
  queue(texts(120));
  advance(seconds(30));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_FALSE(logs_.contains(Level::Info, kTarget, broken));

  // The next pause: a status change ends the wait at once, without the warning.
  paused_ = true;
  advance(seconds(30));
  EXPECT_TRUE(logs_.contains(Level::Info, kTarget, broken));
  const auto before = attempts();
  status_.publish(2);
  settle();
  EXPECT_EQ(attempts(), before + 1);
  EXPECT_FALSE(logs_.contains(Level::Warn, kTarget, timed_out));
  EXPECT_FALSE(paused_);
  stop();
}

// A command given while the task is sending is taken at once and acted on at its next wait, even
// after many waits that ended by their timer (a receive abandoned that way must not cost the
// channel its buffer).
TEST_F(Dispatch, ACommandGivenWhileTheTaskIsBusyIsNeverLost) {
  for (const bool keep_running : {true, false}) {
    SCOPED_TRACE(keep_running);
    batches_.clear();
    queue_ = EventQueue();
    channels_ = make_event_dispatch_channels(io_.get_executor());
    ON_CALL(*mock_, report_events(_))
        .WillByDefault([this](std::vector<std::string> events)
                           -> asio::awaitable<cp::ControlPlaneResult<void>> {
          co_await clock_->sleep_for(seconds(3));  // a slow control plane
          batches_.push_back(events);
          co_return cp::ControlPlaneResult<void>{};
        });
    start();
    for (int i = 0; i < 3; ++i) advance(seconds(30));  // idle waits that ran out
    queue(texts(120));                                 // a full batch ends the idle wait
    advance(seconds(1));
    EXPECT_TRUE(batches_.empty());  // the first report is still out
    command(keep_running);          // asserts that the channel took it
    advance(seconds(3));
    advance(seconds(3));
    advance(seconds(3));
    EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{50, 50, 20}));
    EXPECT_TRUE(confirmed(keep_running ? *channels_.flush_done : *channels_.stop_done));
    EXPECT_EQ(ended(), !keep_running);
    if (keep_running) {
      // A second command in the same state works as well.
      queue(texts(60));
      advance(seconds(1));
      command(false);
      for (int i = 0; i < 3; ++i) advance(seconds(3));
      EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{50, 50, 20, 50, 10}));
      EXPECT_TRUE(confirmed(*channels_.stop_done));
      EXPECT_TRUE(ended());
    }
  }
}

// A control plane a round trip away: a report of 50 takes one round trip, so one report out at a
// time would carry 50 events per trip. Full batches go out while slots are free, each report's
// texts consecutive in queue order, and every text arrives once.
TEST_F(Dispatch, SeveralReportsGoOutAtOnceAgainstASlowControlPlane) {
  answer_slowly(seconds(1));
  queue(texts(5000));  // 100 batches
  start();
  EXPECT_EQ(out_, kMaxReportsInFlight);
  EXPECT_EQ(progress_->reports_in_flight, kMaxReportsInFlight);
  EXPECT_EQ(progress_->events_in_flight, kMaxReportsInFlight * kMaxEventBatch);
  EXPECT_TRUE(batches_.empty());
  // A full window of reports per round trip, not one.
  std::size_t rounds = 0;
  for (std::size_t answered = 0; answered < 100; ++rounds) {
    answered = std::min<std::size_t>(answered + kMaxReportsInFlight, 100);
    advance(seconds(1));
    EXPECT_EQ(batches_.size(), answered);
  }
  EXPECT_EQ(rounds, (100 + kMaxReportsInFlight - 1) / kMaxReportsInFlight);
  EXPECT_EQ(peak_out_, kMaxReportsInFlight);
  EXPECT_EQ(progress_->most_reports_in_flight, kMaxReportsInFlight);
  EXPECT_EQ(progress_->events_sent, 5000u);
  EXPECT_EQ(progress_->reports_sent, 100u);
  EXPECT_EQ(progress_->reports_in_flight, 0u);
  EXPECT_EQ(batch_sizes(), std::vector<std::size_t>(100, 50));
  expect_each_text_accepted_once(5000);
  EXPECT_EQ(attempts(), 100u);
  expect_no_event_text_logged();
  stop();
}

// A queue that holds less than a batch behind the reports out waits for them: a busy queue fills
// whole batches meanwhile, instead of going out in slivers.
TEST_F(Dispatch, TheTailOfABacklogGoesOutWhenNothingElseIsOut) {
  answer_slowly(seconds(1));
  queue(texts(120));
  start();
  EXPECT_EQ(out_, 2u);
  queue(texts(10, "secret-event-late-"));  // 30 now wait behind the two reports
  EXPECT_EQ(out_, 2u);
  advance(seconds(1));
  EXPECT_EQ(out_, 1u);
  advance(seconds(1));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{50, 50, 30}));
  stop();
}

// All the reports out fail together: each batch goes back on the queue once, the retry delay
// starts once and doubles once per round, not once per failure; one report goes out until one
// succeeds, then every slot is used again. Nothing is lost and nothing sent twice.
TEST_F(Dispatch, AFailedRoundRequeuesEachBatchOnceAndBacksOffOnce) {
  // Reports 0 to 9 (the first round) and 10 (the first retry) are refused.
  answer_slowly(seconds(1), [](std::size_t index) { return index >= 11; });
  queue(texts(500));  // 10 batches
  start();
  EXPECT_EQ(out_, 10u);
  advance(seconds(1));
  EXPECT_EQ(batches_.size(), 10u);
  EXPECT_TRUE(accepted_.empty());
  EXPECT_EQ(core::run_task(io_, queue_.size()), 500u);  // each batch back once
  EXPECT_EQ(
      records_at(Level::Error),
      std::vector<std::string>(10, "Event dispatch error: Unable to log event: " + failure_text()));
  EXPECT_EQ(out_, 0u);

  advance(seconds(1) - nanoseconds(1));
  EXPECT_EQ(calls_, 10u);
  advance(nanoseconds(1));  // after 1 s, not after 2^10: one report
  EXPECT_EQ(calls_, 11u);
  EXPECT_EQ(out_, 1u);
  advance(seconds(1));  // it fails as well: the delay has doubled once
  EXPECT_EQ(out_, 0u);
  advance(seconds(2) - nanoseconds(1));
  EXPECT_EQ(calls_, 11u);
  advance(nanoseconds(1));
  EXPECT_EQ(out_, 1u);
  advance(seconds(1));  // accepted: the other nine go out together
  EXPECT_EQ(out_, 9u);
  advance(seconds(1));
  EXPECT_EQ(out_, 0u);
  EXPECT_EQ(accepted_.size(), 10u);
  expect_each_text_accepted_once(500);
  EXPECT_EQ(core::run_task(io_, queue_.size()), 0u);
  EXPECT_EQ(progress_->events_sent, 500u);

  // The delay is back at one second.
  ASSERT_EQ(calls_, 21u);  // 10, two retries, 9
  answer_slowly(seconds(1), [](std::size_t index) { return index != 21; });
  queue(texts(1, "secret-event-again-"));
  advance(seconds(30));  // the idle wait
  EXPECT_EQ(calls_, 22u);
  advance(seconds(1));  // refused
  advance(seconds(1) - nanoseconds(1));
  EXPECT_EQ(calls_, 22u);
  advance(nanoseconds(1));
  EXPECT_EQ(calls_, 23u);
  advance(seconds(1));
  expect_no_event_text_logged();
  stop();
}

// A flush is confirmed once the queue is empty and every report out has ended.
TEST_F(Dispatch, AFlushWithReportsOutIsConfirmedWhenTheLastOneEnds) {
  answer_slowly(seconds(3));
  queue(texts(175));
  start();
  EXPECT_EQ(out_, 3u);  // three full batches; the tail of 25 waits
  advance(seconds(1));
  command(true);  // a flush sends the tail at once
  EXPECT_EQ(out_, 4u);
  advance(seconds(2));
  EXPECT_EQ(out_, 1u);
  EXPECT_EQ(core::run_task(io_, queue_.size()), 0u);
  EXPECT_FALSE(confirmed(*channels_.flush_done));
  advance(seconds(1));
  EXPECT_TRUE(confirmed(*channels_.flush_done));
  EXPECT_FALSE(ended());
  expect_each_text_accepted_once(175);
  stop();
}

// A stop while the control plane takes reports but never answers them ends when its grace period
// does: what is queued or out is given up and counted, and the reports out are cancelled.
TEST_F(Dispatch, AStopWithAControlPlaneThatNeverAnswersEndsWithinItsGrace) {
  answer_slowly(std::chrono::hours(1));
  stop_grace_ = seconds(10);
  max_in_flight_ = 32;
  queue(texts(2000));  // 40 batches: 32 out, 8 queued
  start();
  EXPECT_EQ(out_, 32u);
  advance(seconds(5));
  command(false);
  advance(seconds(10) - nanoseconds(1));
  EXPECT_FALSE(ended());
  EXPECT_FALSE(confirmed(*channels_.stop_done));
  advance(nanoseconds(1));
  EXPECT_TRUE(confirmed(*channels_.stop_done));
  EXPECT_TRUE(ended());
  EXPECT_EQ(progress_->abandoned, std::optional<std::size_t>(2000));
  EXPECT_EQ(progress_->events_sent, 0u);
  EXPECT_EQ(records_at(Level::Error),
            std::vector<std::string>{"Unable to send all events. 2000 events could not be sent."});
  EXPECT_EQ(out_, 0u);  // cancelled
  EXPECT_EQ(progress_->reports_in_flight, 0u);
  EXPECT_TRUE(batches_.empty());
  expect_no_event_text_logged();
}

// The same with a control plane that answers some of it: the count is what did not arrive.
TEST_F(Dispatch, AStopCountsOnlyWhatDidNotArrive) {
  // The first round answers after 1 s; later reports are never answered.
  answer_slowly(seconds(1));
  stop_grace_ = seconds(3);
  max_in_flight_ = 32;
  queue(texts(2000));
  start();
  answer_slowly(std::chrono::hours(1));  // for the reports still to come
  command(false);
  advance(seconds(1));  // 32 reports answered; the other 8 batches out, never answered
  EXPECT_EQ(progress_->events_sent, 1600u);
  EXPECT_EQ(out_, 8u);
  advance(seconds(2));
  EXPECT_TRUE(confirmed(*channels_.stop_done));
  EXPECT_EQ(progress_->abandoned, std::optional<std::size_t>(400));
  EXPECT_EQ(records_at(Level::Error),
            std::vector<std::string>{"Unable to send all events. 400 events could not be sent."});
}

// Drops are written at most once a second; the stop writes those of the last window, which no
// later drop would.
TEST_F(Dispatch, TheStopWritesTheDropsOfTheLastWindow) {
  queue_ = EventQueue(3);
  start();
  const auto started = std::chrono::steady_clock::now();
  queue(texts(4));  // at the limit one more is still taken
  queue(texts(1, "secret-event-dropped-"));
  queue(texts(2, "secret-event-dropped-"));
  queue(texts(3, "secret-event-dropped-"));
  const bool within_a_second =
      std::chrono::steady_clock::now() - started < kDropReportInterval - milliseconds(100);
  if (within_a_second) {
    EXPECT_EQ(drop_records(), std::vector<std::string>{
                                  "Reached event queue memory boundary of 3; 1 events dropped"});
  }
  command(false);
  EXPECT_TRUE(confirmed(*channels_.stop_done));
  EXPECT_EQ(batch_sizes(), std::vector<std::size_t>{4});
  EXPECT_EQ(progress_->abandoned, std::optional<std::size_t>(0));
  const auto records = drop_records();
  ASSERT_FALSE(records.empty());
  if (within_a_second) {
    EXPECT_EQ(records, (std::vector<std::string>{
                           "Reached event queue memory boundary of 3; 1 events dropped",
                           "Reached event queue memory boundary of 3; 5 events dropped"}));
  }
  std::size_t dropped = 0;
  for (const auto& record : records) {
    dropped += std::stoul(record.substr(record.find("; ") + 2));
  }
  EXPECT_EQ(dropped, 6u);
  expect_no_event_text_logged();
}

// One report reset among many that go through (a stream the server reset or refused): its batch
// goes out again at once, first among those taken after it, and nothing else waits: no retry
// delay, every slot in use, every text accepted once.
TEST_F(Dispatch, AReportResetAmongSuccessesGoesOutAgainAtOnceAndDelaysNothing) {
  // Reports 5 and 40 are refused (40 is in the second round); the rest are accepted.
  answer_slowly(seconds(1), [](std::size_t index) { return index != 5 && index != 40; });
  queue(texts(5000));  // 100 batches
  start();
  EXPECT_EQ(out_, kMaxReportsInFlight);
  for (int round = 1; round <= 4; ++round) {
    advance(seconds(1));
    if (round < 4) {
      EXPECT_EQ(out_, round < 3 ? kMaxReportsInFlight : 102u - 3 * kMaxReportsInFlight) << round;
    }
  }
  EXPECT_EQ(out_, 0u);
  // Four rounds, as without the failures: 102 reports in slots of 32.
  EXPECT_EQ(calls_, 102u);
  EXPECT_EQ(progress_->reports_failed, 2u);
  EXPECT_EQ(progress_->outages, 0u);
  expect_each_text_accepted_once(5000);
  EXPECT_TRUE(core::run_task(io_, queued_texts(queue_)).empty());
  // Each refused batch went out again the moment it failed, before any batch taken after it.
  for (const std::size_t refused : {std::size_t{5}, std::size_t{40}}) {
    SCOPED_TRACE(refused);
    const auto& [first_text, sent_at] = launched_[refused];
    std::vector<std::size_t> again;
    for (std::size_t i = refused + 1; i < launched_.size(); ++i) {
      if (launched_[i].first == first_text) again.push_back(i);
    }
    ASSERT_EQ(again.size(), 1u);
    const auto& [_, resent_at] = launched_[again.front()];
    EXPECT_EQ(resent_at, sent_at + seconds(1));
    // Reports sent at that moment before it are only those sent again before it.
    for (std::size_t i = 0; i < again.front(); ++i) {
      if (launched_[i].second == resent_at) {
        EXPECT_LT(std::stoul(launched_[i].first.substr(13)), std::stoul(first_text.substr(13)));
      }
    }
  }
  EXPECT_EQ(
      records_at(Level::Error),
      std::vector<std::string>(2, "Event dispatch error: Unable to log event: " + failure_text()));
  expect_no_event_text_logged();
  stop();
}

// A batch the control plane always refuses while it takes the others: it is tried again at once,
// then after a delay of its own that grows to 30 s, never at the pace of the others; the others
// are not held up by it, nor by the retry delay its lone failures start.
TEST_F(Dispatch, ABatchThatKeepsFailingWaitsOnItsOwnAndHoldsNothingUp) {
  ON_CALL(*mock_, report_events(_))
      .WillByDefault(
          [this](std::vector<std::string> events) -> asio::awaitable<cp::ControlPlaneResult<void>> {
            launched_.push_back({events.front(), clock_->steady_now()});
            co_await clock_->sleep_for(seconds(1));
            batches_.push_back(events);
            if (events.front().starts_with("secret-event-poison")) co_return failure();
            accepted_.push_back(std::move(events));
            co_return cp::ControlPlaneResult<void>{};
          });
  queue(texts(50, "secret-event-poison-"));
  start();
  std::size_t others = 0;
  const auto begin = clock_->steady_now();
  // Ten minutes of traffic: a full batch every 2 s.
  for (int second = 0; second < 600; ++second) {
    if (second % 2 == 0) {
      queue(texts(50, "secret-event-" + std::to_string(second) + "-"));
      others += 50;
    }
    advance(seconds(1));
  }
  advance(seconds(2));
  std::size_t accepted = 0;
  for (const auto& batch : accepted_) accepted += batch.size();
  EXPECT_EQ(accepted, others);
  std::vector<core::Clock::SteadyTime> poison;
  for (const auto& [text, at] : launched_) {
    if (text.starts_with("secret-event-poison")) {
      poison.push_back(at);
    } else {
      // Each went out when it was queued, or a second later when the refused batch had just
      // failed alone (a retry delay of one second: a lone report failing is an outage).
      const auto queued_at = begin + seconds(std::stoi(text.substr(13)));
      EXPECT_LE(at - queued_at, seconds(1)) << text;
    }
  }
  // 1 + 2 + 4 + 8 + 16 + 30 s of growing delays, then every 30 s or so: about 25 tries in ten
  // minutes, not 300.
  EXPECT_LE(poison.size(), 30u);
  EXPECT_GE(poison.size(), 10u);
  for (std::size_t i = 2; i < poison.size(); ++i) {
    EXPECT_GE(poison[i] - poison[i - 1], seconds(2)) << i;
  }
  EXPECT_EQ(core::run_task(io_, queue_.size()), 50u);  // only the refused batch waits
  expect_no_event_text_logged();
  // Taken at last: it goes within its delay, and nothing is left.
  ON_CALL(*mock_, report_events(_)).WillByDefault([this](std::vector<std::string> events) {
    batches_.push_back(events);
    return ready_answer(cp::ControlPlaneResult<void>{});
  });
  advance(seconds(31));
  EXPECT_EQ(core::run_task(io_, queue_.size()), 0u);
  stop();
}

}  // namespace
}  // namespace kestro::proxy::event_sending
