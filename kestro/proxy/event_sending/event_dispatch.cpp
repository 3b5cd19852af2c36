#include "kestro/proxy/event_sending/event_dispatch.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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
  // Forgets a notify() that nobody waited for.
  void clear() { raised_ = false; }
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

// Keeps the queue's waker for the life of the task.
class FullBatchWaker {
 public:
  FullBatchWaker(const EventQueue& queue, std::shared_ptr<WakeSignal> signal) : queue_(queue) {
    queue_.set_waker(kMaxEventBatch, [signal = std::move(signal)] {
      // Producers run on other strands; the signal is touched on the task's executor only.
      asio::post(signal->executor(), [signal] { signal->notify(); });
    });
  }
  ~FullBatchWaker() { queue_.set_waker(0, nullptr); }
  FullBatchWaker(const FullBatchWaker&) = delete;
  FullBatchWaker& operator=(const FullBatchWaker&) = delete;

 private:
  const EventQueue& queue_;
};

// The commands read off the flush channel. One reader stays in the channel's receive for the
// whole life of the task and is never cancelled until the task ends, so a command is taken
// whenever it is sent, busy task or not, and takes effect at the task's next wait.
struct CommandInbox {
  explicit CommandInbox(const asio::any_io_executor& executor) : arrived(executor) {}
  // A stop outranks a keep-running flush that has not been acted on yet: both ask for a drain.
  std::optional<bool> command;
  bool closed = false;
  WakeSignal arrived;
  asio::cancellation_signal stop_reading;
};

asio::awaitable<void> read_commands(std::shared_ptr<FlushCommandChannel> channel,
                                    std::shared_ptr<CommandInbox> inbox) {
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
    inbox->arrived.notify();
  }
}

class Dispatcher {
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
  }

  asio::awaitable<void> run();

 private:
  asio::awaitable<void> pause_wait();
  asio::awaitable<void> sleep_until_or_full_batch(core::Clock::SteadyTime deadline,
                                                  bool until_full_batch);
  // Success: the count of texts left behind the batch. Failure: the error text.
  asio::awaitable<core::Result<std::size_t, std::string>> send_event_batch();
  // With `until_full_batch`, the wait also ends once the queue holds a full batch.
  asio::awaitable<void> wait_for_flush_command(std::chrono::nanoseconds duration,
                                               bool until_full_batch = false);
  // Confirms the pending flush; true when it was a stop, so the task ends.
  asio::awaitable<bool> confirm_flush();

  std::shared_ptr<cp::ControlPlaneClient> client_;
  EventQueue queue_;
  EventDispatchChannels channels_;
  EventDispatchEnvironment env_;
  types::RetryBackoff backoff_ =
      types::RetryBackoff::starting_at(kRetryInitial, kRetryMaximum, kRetryMultiplier);
  PendingFlush pending_ = PendingFlush::None;
  // The longest queue seen since the allocator last gave memory back.
  std::size_t largest_backlog_ = 0;
  // Signalled (through the task's executor) when producers fill a batch during the idle wait.
  std::shared_ptr<WakeSignal> full_batch_;
  std::shared_ptr<CommandInbox> inbox_;
};

asio::awaitable<void> Dispatcher::run() {
  KESTRO_INFO(kTarget, "Starting the event reporting thread");
  const auto executor = co_await asio::this_coro::executor;
  full_batch_ = std::make_shared<WakeSignal>(executor);
  const FullBatchWaker waker(queue_, full_batch_);
  inbox_ = std::make_shared<CommandInbox>(executor);
  if (channels_.flush_commands) {
    asio::co_spawn(executor, read_commands(channels_.flush_commands, inbox_),
                   asio::bind_cancellation_slot(inbox_->stop_reading.slot(), asio::detached));
  } else {
    inbox_->closed = true;
  }
  // The reader lives as long as the task; it ends here, on the task's executor.
  struct StopReading {
    CommandInbox& inbox;
    ~StopReading() { inbox.stop_reading.emit(asio::cancellation_type::terminal); }
  } const stop_reading{*inbox_};
  for (;;) {
    co_await pause_wait();
    auto sent = co_await send_event_batch();
    if (sent) {
      backoff_.reset();
      if (*sent > 0) continue;
      if (largest_backlog_ >= kReleaseMemoryAfterBacklog) {
        // The queue has drained after holding many texts; without this the process would keep
        // the backlog's size for good.
        largest_backlog_ = 0;
        core::release_free_memory();
      }
      if (pending_ != PendingFlush::None) {
        const bool more = co_await queue_.has_events();
        if (more) continue;
        const bool stop = co_await confirm_flush();
        if (stop) co_return;
      }
      co_await wait_for_flush_command(kIdleWait, /*until_full_batch=*/true);
      continue;
    }
    KESTRO_ERROR(kTarget, "Event dispatch error: {}", sent.error());
    if (pending_ != PendingFlush::None) {
      const std::size_t left = co_await queue_.size();
      // The queue may hold up to its limit of texts (170000 by default): one record of them all
      // would run to hundreds of megabytes of request data, so it gives their count.
      if (left > 0) {
        KESTRO_ERROR(kTarget, "Unable to send all events. {} events could not be sent.", left);
      }
      const bool stop = co_await confirm_flush();
      if (stop) co_return;
    }
    co_await wait_for_flush_command(backoff_.current);
    backoff_.increase();
  }
}

asio::awaitable<void> Dispatcher::pause_wait() {
  if (!env_.pause_detected()) co_return;
  // Acting on the pause takes it: one pause costs one wait, not one per cycle from now on.
  (void)env_.take_pause_flag();
  KESTRO_INFO(kTarget,
              "Connection to Kestro Cloud broken. Waiting for connection to be reestablished.");
  using namespace asio::experimental::awaitable_operators;
  auto receiver = env_.subscribe_connection_status();
  auto first = co_await (receiver.changed() || env_.clock->sleep_for(kPauseWait));
  if (first.index() == 1) {
    KESTRO_WARN(kTarget, "Connection to Kestro Cloud took too long to reestablish and timed out.");
  }
}

asio::awaitable<core::Result<std::size_t, std::string>> Dispatcher::send_event_batch() {
  KESTRO_DEBUG(kTarget, "Looking for events to send...");
  EventBatch batch = co_await queue_.take_batch(kMaxEventBatch);
  if (batch.events.empty()) co_return std::size_t{0};
  const std::size_t n = batch.events.size();
  largest_backlog_ = std::max(largest_backlog_, n + batch.remaining);
  KESTRO_INFO(kTarget, "Sending {} events with {} remaining.", n, batch.remaining);
  // The call only reads the batch: on failure it goes back on the queue.
  auto reported = co_await client_->report_queued_events(batch.events);
  if (reported) {
    KESTRO_INFO(kTarget, "{} events sent successfully.", n);
    co_return batch.remaining;
  }
  co_await queue_.requeue(std::move(batch.events));
  co_return core::unexpected("Unable to log event: " + reported.error().message());
}

asio::awaitable<void> Dispatcher::sleep_until_or_full_batch(core::Clock::SteadyTime deadline,
                                                            bool until_full_batch) {
  using namespace asio::experimental::awaitable_operators;
  if (!until_full_batch) {
    if (inbox_->closed) {
      co_await env_.clock->sleep_until(deadline);
    } else {
      co_await (env_.clock->sleep_until(deadline) || inbox_->arrived.wait());
    }
    co_return;
  }
  // A wake left from a batch that was sent since is stale: the queue decides.
  full_batch_->clear();
  if (co_await queue_.size() >= kMaxEventBatch) co_return;
  if (inbox_->closed) {
    co_await (env_.clock->sleep_until(deadline) || full_batch_->wait());
  } else {
    co_await (env_.clock->sleep_until(deadline) || full_batch_->wait() || inbox_->arrived.wait());
  }
}

asio::awaitable<void> Dispatcher::wait_for_flush_command(std::chrono::nanoseconds duration,
                                                         bool until_full_batch) {
  const auto deadline = env_.clock->steady_now() +
                        std::chrono::duration_cast<core::Clock::SteadyTime::duration>(duration);
  // A command that came while the task was busy takes effect now, without waiting.
  if (!inbox_->command) co_await sleep_until_or_full_batch(deadline, until_full_batch);
  if (const auto command = std::exchange(inbox_->command, std::nullopt)) {
    pending_ = *command ? PendingFlush::KeepRunning : PendingFlush::Stop;
  }
}

asio::awaitable<bool> Dispatcher::confirm_flush() {
  const bool stop = pending_ == PendingFlush::Stop;
  pending_ = PendingFlush::None;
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
  Dispatcher dispatcher(std::move(client), std::move(queue), std::move(channels),
                        std::move(environment));
  co_await dispatcher.run();
}

std::future<void> start_event_dispatch(std::shared_ptr<cp::ControlPlaneClient> client,
                                       std::shared_ptr<FlushCommandChannel> flush_commands,
                                       std::shared_ptr<FlushDoneChannel> stop_done,
                                       std::shared_ptr<FlushDoneChannel> flush_done,
                                       const asio::any_io_executor& executor) {
  EventDispatchChannels channels{std::move(flush_commands), std::move(stop_done),
                                 std::move(flush_done)};
  return asio::co_spawn(executor,
                        event_dispatch_task(std::move(client), global_event_queue(),
                                            std::move(channels), EventDispatchEnvironment{}),
                        asio::use_future);
}

}  // namespace kestro::proxy::event_sending
