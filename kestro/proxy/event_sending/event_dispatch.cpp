#include "kestro/proxy/event_sending/event_dispatch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <utility>
#include <variant>

#include "kestro/controlplane/pause_detection.hpp"
#include "kestro/core/log.hpp"
#include "kestro/core/result.hpp"
#include "kestro/types/retry_backoff.hpp"

namespace kestro::proxy::event_sending {

namespace asio = boost::asio;
namespace cp = controlplane;

namespace {

constexpr std::string_view kTarget = "kestro_proxy::event_sending";

enum class PendingFlush { None, KeepRunning, Stop };

using WakeChannel = asio::experimental::channel<void(boost::system::error_code)>;

// Keeps the queue's waker for the life of the task.
class FullBatchWaker {
 public:
  FullBatchWaker(const EventQueue& queue, std::shared_ptr<WakeChannel> channel) : queue_(queue) {
    queue_.set_waker(kMaxEventBatch, [channel = std::move(channel)] {
      // Producers run on other strands; the channel is touched on the task's executor only. A
      // wake that finds one pending is the same wake.
      asio::post(channel->get_executor(),
                 [channel] { (void)channel->try_send(boost::system::error_code{}); });
    });
  }
  ~FullBatchWaker() { queue_.set_waker(0, nullptr); }
  FullBatchWaker(const FullBatchWaker&) = delete;
  FullBatchWaker& operator=(const FullBatchWaker&) = delete;

 private:
  const EventQueue& queue_;
};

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
  bool commands_closed_ = false;
  // Signalled (through the task's executor) when producers fill a batch during the idle wait.
  std::shared_ptr<WakeChannel> full_batch_;
};

asio::awaitable<void> Dispatcher::run() {
  KESTRO_INFO(kTarget, "Starting the event reporting thread");
  full_batch_ = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
  const FullBatchWaker waker(queue_, full_batch_);
  for (;;) {
    co_await pause_wait();
    auto sent = co_await send_event_batch();
    if (sent) {
      backoff_.reset();
      if (*sent > 0) continue;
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
  KESTRO_INFO(kTarget, "Sending {} events with {} remaining.", n, batch.remaining);
  // The call takes its own copy: on failure the batch goes back on the queue.
  auto reported = co_await client_->report_events(batch.events);
  if (reported) {
    KESTRO_INFO(kTarget, "{} events sent successfully.", n);
    co_return batch.remaining;
  }
  co_await queue_.queue_events(std::move(batch.events));
  co_return core::unexpected("Unable to log event: " + reported.error().message());
}

asio::awaitable<void> Dispatcher::sleep_until_or_full_batch(core::Clock::SteadyTime deadline,
                                                            bool until_full_batch) {
  if (!until_full_batch) {
    co_await env_.clock->sleep_until(deadline);
    co_return;
  }
  // A wake left from a batch that was sent since is stale: the queue decides.
  while (full_batch_->try_receive([](boost::system::error_code) {})) {
  }
  if (co_await queue_.size() >= kMaxEventBatch) co_return;
  using namespace asio::experimental::awaitable_operators;
  co_await (env_.clock->sleep_until(deadline) ||
            full_batch_->async_receive(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<void> Dispatcher::wait_for_flush_command(std::chrono::nanoseconds duration,
                                                         bool until_full_batch) {
  const auto deadline = env_.clock->steady_now() +
                        std::chrono::duration_cast<core::Clock::SteadyTime::duration>(duration);
  if (commands_closed_ || !channels_.flush_commands) {
    co_await sleep_until_or_full_batch(deadline, until_full_batch);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  auto first =
      co_await (sleep_until_or_full_batch(deadline, until_full_batch) ||
                channels_.flush_commands->async_receive(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) co_return;
  auto [ec, command] = std::get<1>(first);
  if (!ec) {
    pending_ = command ? PendingFlush::KeepRunning : PendingFlush::Stop;
    co_return;
  }
  // Without a command channel every wait would end at once and the task would spin; from now on
  // each wait lasts its whole duration.
  KESTRO_ERROR(kTarget, "Couldn't read flush-events command. Channel is closed.");
  commands_closed_ = true;
  co_await sleep_until_or_full_batch(deadline, until_full_batch);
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
