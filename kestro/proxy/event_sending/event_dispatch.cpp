#include "kestro/proxy/event_sending/event_dispatch.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestro/controlplane/pause_detection.hpp"
#include "kestro/core/log.hpp"
#include "kestro/core/result.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/types/retry_backoff.hpp"

namespace kestro::proxy::event_sending {

namespace asio = boost::asio;
namespace cp = controlplane;

namespace {

constexpr std::string_view kTarget = "kestro_proxy::event_sending";
// Queues shorter than this leave too little behind to be worth a trip through the allocator.
constexpr std::size_t kReleaseMemoryAfterBacklog = 10000;

enum class PendingFlush { None, KeepRunning, Stop };

// A wake-up that is never lost: a notify() that comes while nobody waits makes the next wait()
// return at once. Touched only on the task's executor. (Built on a timer rather than a channel:
// a channel whose receive was cancelled by a lost race stops buffering, and a later send fails.)
class WakeSignal {
 public:
  explicit WakeSignal(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  void notify() {
    raised_ = true;
    timer_.cancel();
  }
  asio::any_io_executor executor() { return timer_.get_executor(); }
  asio::awaitable<void> wait() {
    if (!raised_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    raised_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool raised_ = false;
};

// Keeps the queue's waker for the life of the task: a queue that reaches a full batch wakes it.
// The producer rings an eventfd that the task's executor watches, and only while the task has not
// been rung since it last looked: a post to the task's strand from a worker would take the strand's
// and the scheduler's locks and wake the runtime thread while holding the latter, and on a shared
// core that thread then preempts the worker only to wait for the lock the worker still holds.
class FullBatchWaker {
 public:
  FullBatchWaker(const EventQueue& queue, std::shared_ptr<WakeSignal> signal)
      : queue_(queue), bell_(std::make_shared<Bell>(signal->executor())) {
    if (!bell_->open()) {
      // Without an eventfd the waker posts, as it may from any thread.
      queue_.set_waker(kMaxEventBatch, [signal = std::move(signal)] {
        asio::post(signal->executor(), [signal] { signal->notify(); });
      });
      return;
    }
    listen(bell_, std::move(signal));
    queue_.set_waker(kMaxEventBatch, [bell = bell_] { bell->ring(); });
  }
  ~FullBatchWaker() {
    queue_.set_waker(0, nullptr);
    // A producer may still be ringing (it took the waker before it was removed): the bell's
    // descriptor lives as long as its last copy; the watch ends here.
    boost::system::error_code ignored;
    bell_->watch.close(ignored);
  }
  FullBatchWaker(const FullBatchWaker&) = delete;
  FullBatchWaker& operator=(const FullBatchWaker&) = delete;

 private:
  struct Bell {
    explicit Bell(const asio::any_io_executor& executor) : watch(executor) {}
    ~Bell() {
      if (fd >= 0) ::close(fd);
    }
    bool open() {
      fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (fd < 0) return false;
      const int watched = ::dup(fd);
      if (watched < 0) return false;
      boost::system::error_code ec;
      watch.assign(watched, ec);
      if (ec) {
        ::close(watched);
        return false;
      }
      return true;
    }
    // On a producer's thread.
    void ring() {
      if (!armed.exchange(false)) return;
      const std::uint64_t one = 1;
      // A full counter still wakes the watch; nothing else can fail here.
      (void)!::write(fd, &one, sizeof one);
    }
    int fd = -1;
    std::atomic<bool> armed{true};
    asio::posix::stream_descriptor watch;
  };

  // Runs on the task's executor: takes the ring, lets the next one through, and wakes the task.
  static void listen(std::shared_ptr<Bell> bell, std::shared_ptr<WakeSignal> signal) {
    auto& watch = bell->watch;
    watch.async_wait(asio::posix::stream_descriptor::wait_read,
                     [bell = std::move(bell),
                      signal = std::move(signal)](const boost::system::error_code& ec) mutable {
                       if (ec) return;  // closed: the task is ending
                       std::uint64_t count = 0;
                       (void)!::read(bell->fd, &count, sizeof count);
                       bell->armed.store(true);
                       signal->notify();
                       listen(std::move(bell), std::move(signal));
                     });
  }

  const EventQueue& queue_;
  std::shared_ptr<Bell> bell_;
};

// The commands read off the flush channel. One reader stays in the channel's receive for the
// whole life of the task and is never cancelled until the task ends, so a command is taken
// whenever it is sent, busy task or not.
struct CommandInbox {
  // A stop outranks a keep-running flush that has not been acted on yet: both ask for a drain.
  std::optional<bool> command;
  // When the stop command came (its grace period runs from then).
  std::optional<core::Clock::SteadyTime> stop_taken_at;
  bool closed = false;
  std::shared_ptr<WakeSignal> arrived;
  asio::cancellation_signal stop_reading;
};

asio::awaitable<void> read_commands(std::shared_ptr<FlushCommandChannel> channel,
                                    std::shared_ptr<CommandInbox> inbox,
                                    std::shared_ptr<core::Clock> clock) {
  for (;;) {
    auto [ec, command] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::error::channel_closed) {
      // Waits keep their whole length from now on: without commands a wait that ended at once
      // would have the task spin.
      KESTRO_ERROR(kTarget, "Couldn't read flush-events command. Channel is closed.");
      inbox->closed = true;
      co_return;
    }
    if (ec) co_return;  // cancelled: the task has ended
    inbox->command = inbox->command.value_or(true) && command;
    if (!command && !inbox->stop_taken_at) inbox->stop_taken_at = clock->steady_now();
    inbox->arrived->notify();
  }
}

// The task's state, shared with the reports it has out: a report given up at the end of a stop
// may still finish after the task, and finds the state it reports into.
//
// Rules, with several reports out:
// - A full batch (50 texts) goes out whenever a report slot is free. A shorter one (the tail of a
//   backlog) goes out only when nothing else is out, or while a flush is pending: a busy queue
//   fills whole batches while the reports are out, instead of being sent in slivers.
// - A send attempt that may take less than a full batch, or find nothing, is owed at the start,
//   after the idle wait, after the retry delay and on a command; it is made as soon as a slot is
//   free.
// - A failed report puts its batch back at the front of the queue, before everything taken after
//   it (the report's own texts, once), and it goes out again as soon as a slot is free. One
//   failure among reports that succeed (a stream the server reset or refused) costs that report
//   one more trip, nothing more: the others are neither paused nor slowed.
// - An outage is a failure that every report out shares: from a failure with no success while
//   that report was out, each report that was out then has failed too (with one report out, its
//   failure alone), or the call found no channel at all. Until a failure is explained either way (a
//   success, or the last of those reports failing) no new report goes out, so an outage is not fed
//   more reports to fail. An outage starts the retry delay and doubles it for the next time;
//   failures of reports sent before it neither start another delay nor double it. After it, one
//   report at a time goes out until one sent after it succeeds; that success resets the delay and
//   frees every slot.
// - A batch that fails again while the others go through waits a delay of its own, 1 s doubling
//   to 30 s by its failures, and never less than the retry delay of an outage its failure made:
//   a report the control plane always refuses is tried again now and then, not at the pace of
//   the others, and an outage's one report goes with another batch while there is one.
// - A flush is confirmed once the queue is empty and no report is out. While it is pending, what
//   was put back goes out at once, whatever its own delay; an outage, or a batch that fails again,
//   ends the drain: no more reports go out, and once those out have ended the flush is confirmed
//   with the count of texts still queued.
// - A stop's grace period runs from the moment the command is taken; when it ends, whatever is
//   queued or out is given up and counted, the reports out are cancelled, and the stop confirmed.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher(std::shared_ptr<cp::ControlPlaneClient> client, EventQueue queue,
             EventDispatchChannels channels, EventDispatchEnvironment environment)
      : client_(std::move(client)),
        queue_(std::move(queue)),
        channels_(std::move(channels)),
        env_(std::move(environment)) {
    if (!env_.clock) env_.clock = core::system_clock();
    if (!env_.pause_detected) env_.pause_detected = [] { return cp::pause_detected(); };
    if (!env_.take_pause_flag) env_.take_pause_flag = [] { return cp::take_pause_flag(); };
    if (!env_.subscribe_connection_status) {
      env_.subscribe_connection_status = [] { return cp::subscribe_connection_status(); };
    }
    if (!env_.stop_grace) env_.stop_grace = [] { return kStopGrace; };
    if (!env_.progress) env_.progress = std::make_shared<EventDispatchProgress>();
    max_in_flight_ = std::max<std::size_t>(env_.max_reports_in_flight, 1);
  }

  asio::awaitable<void> run();

 private:
  // One report out, and what it needs to be given up. The signal outlives the entry: the
  // spawned report's machinery refers to it until after its completion handler has run.
  struct Report {
    std::size_t events = 0;
    std::shared_ptr<asio::cancellation_signal> cancel;
  };
  // What a report carries besides its events.
  struct Sent {
    std::uint64_t id = 0;
    std::uint64_t epoch = 0;
    std::uint64_t place = 0;      // the order its events go back in when it fails
    std::uint32_t failures = 0;   // failed reports its events were in before
    std::uint64_t successes = 0;  // reports that had succeeded when it went out
  };

  void take_command();
  // What was put back is taken once due at this time: now, or at once while a flush is pending.
  core::Clock::SteadyTime due_at() const {
    return pending_ != PendingFlush::None ? core::Clock::SteadyTime::max()
                                          : env_.clock->steady_now();
  }
  asio::awaitable<void> pause_wait();
  // Sends what the rules allow now.
  asio::awaitable<void> launch_reports();
  asio::awaitable<void> report(std::shared_ptr<Dispatcher> self, Sent sent,
                               cp::QueuedEvents events);
  // A report's failure: whether it makes an outage, and where its events go back.
  void report_failed(const Sent& sent, cp::QueuedEvents events, bool no_channel);
  void report_ended(const Sent& sent, std::size_t events);
  // Confirms the pending flush; true when it was a stop, so the task ends.
  asio::awaitable<bool> confirm_flush();
  // The end of a stop: records what was not sent and writes the drops of the last window.
  void finish_stop(std::size_t abandoned);
  asio::awaitable<void> wait_until(core::Clock::SteadyTime deadline);

  std::shared_ptr<cp::ControlPlaneClient> client_;
  EventQueue queue_;
  EventDispatchChannels channels_;
  EventDispatchEnvironment env_;
  std::size_t max_in_flight_ = kMaxReportsInFlight;
  types::RetryBackoff backoff_ =
      types::RetryBackoff::starting_at(kRetryInitial, kRetryMaximum, kRetryMultiplier);
  PendingFlush pending_ = PendingFlush::None;
  std::optional<core::Clock::SteadyTime> stop_deadline_;
  // A send attempt is owed (see the rules above).
  bool attempt_owed_ = true;
  // The last batch taken left texts behind it.
  bool draining_ = false;
  // The retry delay runs until then; nothing is sent before.
  std::optional<core::Clock::SteadyTime> retry_at_;
  // After a failure: one report at a time until one sent after it succeeds.
  bool probing_ = false;
  // Counts the failures that started a retry delay; a report remembers the count it was sent at.
  std::uint64_t epoch_ = 0;
  // Reports out that were sent in this epoch.
  std::size_t out_this_epoch_ = 0;
  // Failures of this epoch's reports since the last success, and how many make an outage: the
  // reports of this epoch out at the first of them.
  std::size_t streak_ = 0;
  std::size_t streak_needed_ = 0;
  // Reports that succeeded, since the start.
  std::uint64_t successes_ = 0;
  // A report failed while a flush was pending.
  bool flush_failed_ = false;
  std::optional<core::Clock::SteadyTime> idle_until_;
  // The task has ended; reports that end later change nothing but the counts.
  bool ended_ = false;
  std::uint64_t next_report_id_ = 0;
  std::map<std::uint64_t, Report> reports_;
  // The longest queue seen since the allocator last gave memory back.
  std::size_t largest_backlog_ = 0;
  std::shared_ptr<WakeSignal> wake_;
  std::shared_ptr<CommandInbox> inbox_;
};

asio::awaitable<void> Dispatcher::run() {
  KESTRO_INFO(kTarget, "Starting the event reporting thread");
  const auto executor = co_await asio::this_coro::executor;
  wake_ = std::make_shared<WakeSignal>(executor);
  const FullBatchWaker waker(queue_, wake_);
  inbox_ = std::make_shared<CommandInbox>();
  inbox_->arrived = wake_;
  if (channels_.flush_commands) {
    asio::co_spawn(executor, read_commands(channels_.flush_commands, inbox_, env_.clock),
                   asio::bind_cancellation_slot(inbox_->stop_reading.slot(), asio::detached));
  } else {
    inbox_->closed = true;
  }
  // The reader lives as long as the task; it ends here, on the task's executor.
  struct StopReading {
    CommandInbox& inbox;
    ~StopReading() { inbox.stop_reading.emit(asio::cancellation_type::terminal); }
  } const stop_reading{*inbox_};
  auto& progress = *env_.progress;
  for (;;) {
    // A burst of drops that has ended is written once its interval has passed, not at the next
    // drop, which may never come.
    (void)queue_.log_unreported_drops_if_due();
    take_command();
    const auto now = env_.clock->steady_now();
    if (stop_deadline_ && now >= *stop_deadline_) {
      const std::size_t left = (co_await queue_.size()) + progress.events_in_flight;
      if (left > 0) {
        KESTRO_ERROR(kTarget, "Unable to send all events. {} events could not be sent.", left);
      }
      // Given up: a cancelled call frees its stream at once; the texts it held count as lost.
      ended_ = true;
      std::vector<std::uint64_t> out;
      for (const auto& [id, report] : reports_) out.push_back(id);
      for (const auto id : out) {
        // A cancellation may end the report at once, and with it its entry.
        if (auto it = reports_.find(id); it != reports_.end()) {
          const auto cancel = it->second.cancel;
          cancel->emit(asio::cancellation_type::terminal);
        }
      }
      progress.abandoned_in_flight = progress.events_in_flight;
      finish_stop(left);
      (void)co_await confirm_flush();
      co_return;
    }
    if (retry_at_ && now >= *retry_at_) {
      retry_at_.reset();
      attempt_owed_ = true;
    }
    if (idle_until_ && now >= *idle_until_) {
      idle_until_.reset();
      attempt_owed_ = true;
    }
    if (!retry_at_ && !flush_failed_) co_await launch_reports();

    if (pending_ != PendingFlush::None && progress.reports_in_flight == 0) {
      if (flush_failed_) {
        flush_failed_ = false;
        const std::size_t left = co_await queue_.size();
        // The queue may hold up to its limit of texts (170000 by default): one record of them
        // all would run to hundreds of megabytes of request data, so it gives their count.
        if (left > 0) {
          KESTRO_ERROR(kTarget, "Unable to send all events. {} events could not be sent.", left);
        }
        if (pending_ == PendingFlush::Stop) finish_stop(left);
        if (co_await confirm_flush()) co_return;
      } else if (!(co_await queue_.has_events())) {
        if (pending_ == PendingFlush::Stop) finish_stop(0);
        if (co_await confirm_flush()) co_return;
      } else if (!retry_at_ && queue_.readiness(due_at()).events > 0) {
        // Texts are queued, nothing is out and nothing failed: a drain owes an attempt. (Texts put
        // back to wait a delay of their own are waited for below.)
        attempt_owed_ = true;
        continue;
      }
    }
    if (progress.reports_in_flight == 0 && !draining_ &&
        largest_backlog_ >= kReleaseMemoryAfterBacklog && !(co_await queue_.has_events())) {
      // The queue has drained after holding many texts; without this the process would keep
      // the backlog's size for good.
      largest_backlog_ = 0;
      core::release_free_memory();
    }

    auto deadline = core::Clock::SteadyTime::max();
    if (stop_deadline_) deadline = std::min(deadline, *stop_deadline_);
    if (const auto due = queue_.readiness(due_at()).next_due) {
      deadline = std::min(deadline, *due);
    }
    if (retry_at_) {
      deadline = std::min(deadline, *retry_at_);
    } else if (progress.reports_in_flight == 0) {
      if (!idle_until_) idle_until_ = env_.clock->steady_now() + kIdleWait;
      deadline = std::min(deadline, *idle_until_);
    }
    co_await wait_until(deadline);
  }
}

void Dispatcher::take_command() {
  const auto command = std::exchange(inbox_->command, std::nullopt);
  if (!command) return;
  // A stop outranks a keep-running flush still pending.
  if (!*command) {
    pending_ = PendingFlush::Stop;
  } else if (pending_ == PendingFlush::None) {
    pending_ = PendingFlush::KeepRunning;
  }
  if (inbox_->stop_taken_at && !stop_deadline_) {
    stop_deadline_ =
        *inbox_->stop_taken_at + std::chrono::duration_cast<core::Clock::SteadyTime::duration>(
                                     std::max(env_.stop_grace(), std::chrono::nanoseconds::zero()));
  }
  // The command is acted on now, in a retry delay too.
  retry_at_.reset();
  attempt_owed_ = true;
}

asio::awaitable<void> Dispatcher::pause_wait() {
  if (!env_.pause_detected()) co_return;
  // Acting on the pause takes it: one pause costs one wait, not one per cycle from now on.
  (void)env_.take_pause_flag();
  KESTRO_INFO(kTarget,
              "Connection to Kestro Cloud broken. Waiting for connection to be reestablished.");
  using namespace asio::experimental::awaitable_operators;
  auto receiver = env_.subscribe_connection_status();
  // A stop's grace period bounds this wait as well.
  auto until = env_.clock->steady_now() + kPauseWait;
  if (stop_deadline_) until = std::min(until, *stop_deadline_);
  auto first = co_await (receiver.changed() || env_.clock->sleep_until(until));
  if (first.index() == 1) {
    KESTRO_WARN(kTarget, "Connection to Kestro Cloud took too long to reestablish and timed out.");
  }
}

asio::awaitable<void> Dispatcher::launch_reports() {
  auto& progress = *env_.progress;
  bool paused_checked = false;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // A report that ended at once, within its spawn, may have failed.
    if (retry_at_ || flush_failed_ || ended_ || streak_ > 0) co_return;
    const std::size_t window = probing_ ? 1 : max_in_flight_;
    if (progress.reports_in_flight >= window) co_return;
    const auto ready = queue_.readiness(due_at());
    const bool nothing_out = progress.reports_in_flight == 0;
    const bool go =
        ready.put_back_due || ready.events >= kMaxEventBatch || (attempt_owed_ && nothing_out) ||
        (ready.events > 0 && (pending_ != PendingFlush::None || (draining_ && nothing_out)));
    if (!go) co_return;
    if (!paused_checked) {
      paused_checked = true;
      co_await pause_wait();
      if (ended_) co_return;
    }
    KESTRO_DEBUG(kTarget, "Looking for events to send...");
    attempt_owed_ = false;
    EventBatch batch = co_await queue_.take_batch(kMaxEventBatch, due_at(), probing_);
    draining_ = batch.remaining > 0;
    if (batch.events.empty()) co_return;
    idle_until_.reset();
    const std::size_t n = batch.events.size();
    largest_backlog_ = std::max(largest_backlog_, n + batch.remaining);
    KESTRO_INFO(kTarget, "Sending {} events with {} remaining.", n, batch.remaining);
    const std::uint64_t id = next_report_id_++;
    // Ids grow, so a batch taken now goes back after every one taken before it.
    const Sent sent{id, epoch_, batch.place.value_or(id), batch.failures, successes_};
    auto cancel = std::make_shared<asio::cancellation_signal>();
    reports_[id] = Report{n, cancel};
    out_this_epoch_ += 1;
    progress.reports_in_flight += 1;
    progress.events_in_flight += n;
    progress.most_reports_in_flight =
        std::max(progress.most_reports_in_flight, progress.reports_in_flight);
    // The report may run (and end) at once, within this call. Its signal is let go of a turn
    // after its completion handler, when nothing of the spawn refers to it any more.
    auto slot = cancel->slot();
    asio::co_spawn(executor, report(shared_from_this(), sent, std::move(batch.events)),
                   asio::bind_cancellation_slot(
                       slot, [executor, cancel = std::move(cancel)](std::exception_ptr) mutable {
                         asio::post(executor, [cancel = std::move(cancel)] {});
                       }));
  }
}

asio::awaitable<void> Dispatcher::report(std::shared_ptr<Dispatcher> self, Sent sent,
                                         cp::QueuedEvents events) {
  const std::size_t n = events.size();
  // The in-flight counts are given back however the report ends: a cancelled call may throw, and
  // a frame destroyed with its executor never resumes.
  struct Ended {
    Dispatcher& dispatcher;
    const Sent& sent;
    std::size_t n;
    ~Ended() { dispatcher.report_ended(sent, n); }
  } const ended{*self, sent, n};
  // The call only reads the batch: on failure it goes back on the queue.
  auto reported = co_await client_->report_queued_events(events);
  if (ended_) co_return;  // given up by the stop, and counted as such
  auto& progress = *env_.progress;
  if (reported) {
    KESTRO_INFO(kTarget, "{} events sent successfully.", n);
    progress.events_sent += n;
    progress.reports_sent += 1;
    // The control plane takes reports: whatever failed meanwhile was not an outage.
    streak_ = 0;
    ++successes_;
    if (sent.epoch == epoch_) {
      // Sent after the last outage: the control plane takes reports again.
      backoff_.reset();
      probing_ = false;
    }
  } else {
    progress.reports_failed += 1;
    KESTRO_ERROR(kTarget, "Event dispatch error: Unable to log event: {}",
                 reported.error().message());
    report_failed(
        sent, std::move(events),
        reported.error().kind() == cp::ControlPlaneError::Kind::NoControlPlaneClientAvailable);
  }
  // The task looks again once this frame has given its slot back (the guard, just below).
  wake_->notify();
}

void Dispatcher::report_failed(const Sent& sent, cp::QueuedEvents events, bool no_channel) {
  const auto now = env_.clock->steady_now();
  // Reports sent before the last outage met it: they neither start another delay nor double it.
  // Nor does a failure while others went through: a report that succeeded while this one was out
  // shows the control plane taking reports, so only this one failed.
  const bool others_went_through = successes_ != sent.successes;
  if (sent.epoch == epoch_ && (streak_ > 0 || no_channel || !others_went_through)) {
    // This report is still counted among those out.
    if (streak_ == 0) streak_needed_ = out_this_epoch_;
    ++streak_;
    if (no_channel || streak_ >= streak_needed_) {
      ++epoch_;
      out_this_epoch_ = 0;
      streak_ = 0;
      retry_at_ =
          now + std::chrono::duration_cast<core::Clock::SteadyTime::duration>(backoff_.current);
      backoff_.increase();
      probing_ = true;
      env_.progress->outages += 1;
      if (pending_ != PendingFlush::None) flush_failed_ = true;
    }
  }
  PutBack back{std::move(events), sent.place, sent.failures + 1, now};
  // A drain does not wait on a batch that fails again: the flush is confirmed with it still queued.
  if (back.failures > 1 && pending_ != PendingFlush::None) flush_failed_ = true;
  if (back.failures > 1) {
    auto delay = std::chrono::duration_cast<core::Clock::SteadyTime::duration>(kRetryInitial);
    for (std::uint32_t i = 2; i < back.failures && delay < kRetryMaximum; ++i) {
      delay *= kRetryMultiplier;
    }
    back.due = now + std::min(delay, std::chrono::duration_cast<decltype(delay)>(kRetryMaximum));
    if (retry_at_) back.due = std::max(back.due, *retry_at_);
  }
  queue_.put_back(std::move(back));
}

void Dispatcher::report_ended(const Sent& sent, std::size_t events) {
  auto& progress = *env_.progress;
  progress.reports_in_flight -= 1;
  progress.events_in_flight -= events;
  if (sent.epoch == epoch_) out_this_epoch_ -= 1;
  reports_.erase(sent.id);
}

void Dispatcher::finish_stop(std::size_t abandoned) {
  env_.progress->abandoned = abandoned;
  (void)queue_.log_unreported_drops();
}

asio::awaitable<void> Dispatcher::wait_until(core::Clock::SteadyTime deadline) {
  // An alarm that raises the signal rather than a sleep raced against it: under load the signal
  // wins almost every cycle, and the cancelled sleep would end by an exception each time, whose
  // unwinding costs tens of thousands of instructions.
  std::unique_ptr<core::Clock::Alarm> alarm;
  if (deadline != core::Clock::SteadyTime::max()) {
    alarm = env_.clock->alarm_at(deadline, wake_->executor(),
                                 [signal = std::weak_ptr<WakeSignal>(wake_)] {
                                   if (auto raised = signal.lock()) raised->notify();
                                 });
  }
  co_await wake_->wait();
}

asio::awaitable<bool> Dispatcher::confirm_flush() {
  const bool stop = pending_ == PendingFlush::Stop;
  pending_ = PendingFlush::None;
  if (stop) ended_ = true;
  const auto& channel = stop ? channels_.stop_done : channels_.flush_done;
  if (channel) {
    auto [ec] = co_await channel->async_send(boost::system::error_code{},
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      KESTRO_WARN(kTarget, "Could not confirm the flush of events: {}", ec.message());
    }
  }
  co_return stop;
}

}  // namespace

EventDispatchChannels make_event_dispatch_channels(const asio::any_io_executor& executor) {
  return EventDispatchChannels{std::make_shared<FlushCommandChannel>(executor, 1),
                               std::make_shared<FlushDoneChannel>(executor, 1),
                               std::make_shared<FlushDoneChannel>(executor, 1)};
}

asio::awaitable<void> event_dispatch_task(std::shared_ptr<cp::ControlPlaneClient> client,
                                          EventQueue queue, EventDispatchChannels channels,
                                          EventDispatchEnvironment environment) {
  const auto dispatcher = std::make_shared<Dispatcher>(std::move(client), std::move(queue),
                                                       std::move(channels), std::move(environment));
  co_await dispatcher->run();
}

std::future<void> start_event_dispatch(std::shared_ptr<cp::ControlPlaneClient> client,
                                       std::shared_ptr<FlushCommandChannel> flush_commands,
                                       std::shared_ptr<FlushDoneChannel> stop_done,
                                       std::shared_ptr<FlushDoneChannel> flush_done,
                                       const asio::any_io_executor& executor) {
  return start_event_dispatch(std::move(client), std::move(flush_commands), std::move(stop_done),
                              std::move(flush_done), executor, EventDispatchEnvironment{});
}

std::future<void> start_event_dispatch(std::shared_ptr<cp::ControlPlaneClient> client,
                                       std::shared_ptr<FlushCommandChannel> flush_commands,
                                       std::shared_ptr<FlushDoneChannel> stop_done,
                                       std::shared_ptr<FlushDoneChannel> flush_done,
                                       const asio::any_io_executor& executor,
                                       EventDispatchEnvironment environment) {
  EventDispatchChannels channels{std::move(flush_commands), std::move(stop_done),
                                 std::move(flush_done)};
  return asio::co_spawn(executor,
                        event_dispatch_task(std::move(client), global_event_queue(),
                                            std::move(channels), std::move(environment)),
                        asio::use_future);
}

}  // namespace kestro::proxy::event_sending
