#include "kestro/proxy/event_sending/event_queue.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "kestro/core/log.hpp"

namespace kestro::proxy::event_sending {

namespace {

constexpr std::string_view kTarget = "kestro_proxy::event_sending";

// A limit of 0 is a valid setting, so whether it was set is a flag of its own.
std::atomic<std::size_t> g_limit{kDefaultEventQueueLimit};
std::atomic<bool> g_limit_set{false};

}  // namespace

std::size_t event_queue_limit() { return g_limit.load(std::memory_order_acquire); }

bool set_event_queue_limit(std::size_t limit) {
  bool expected = false;
  if (!g_limit_set.compare_exchange_strong(expected, true)) return false;
  g_limit.store(limit, std::memory_order_release);
  return true;
}

EventQueue EventQueue::make_private(std::optional<std::size_t> limit, std::size_t byte_limit) {
  auto shared = std::make_shared<Shared>();
  shared->limit = limit;
  shared->byte_limit = byte_limit;
  return EventQueue(std::move(shared));
}

EventQueue global_event_queue() {
  static const auto shared = std::make_shared<EventQueue::Shared>();
  return EventQueue(shared);
}

const std::shared_ptr<EventQueuing>& global_event_queuing() {
  static const std::shared_ptr<EventQueuing> queue =
      std::make_shared<EventQueue>(global_event_queue());
  return queue;
}

std::size_t EventQueue::limit() const {
  return shared_->limit ? *shared_->limit : event_queue_limit();
}

boost::asio::awaitable<bool> EventQueue::is_over_bound() const {
  std::lock_guard guard(shared_->mutex);
  co_return shared_->events.size() > limit() || shared_->bytes > shared_->byte_limit;
}

void EventQueue::append(std::span<controlplane::QueuedEvent> events) const {
  std::size_t incoming = 0;
  for (const auto& event : events) incoming += event.text().size();
  const std::size_t limit = this->limit();
  std::size_t before = 0;
  std::size_t length = 0;
  bool over_count = false;
  bool over_bytes = false;
  {
    // One lock for the check and the append, so producers running together cannot take the
    // queue past either bound.
    std::lock_guard guard(shared_->mutex);
    before = shared_->events.size();
    over_count = before > limit;
    over_bytes = !over_count && shared_->bytes + incoming > shared_->byte_limit;
    if (!over_count && !over_bytes) {
      std::move(events.begin(), events.end(), std::back_inserter(shared_->events));
      shared_->bytes += incoming;
    }
    length = shared_->events.size();
  }
  if (over_count) {
    report_drop(events.size(), std::to_string(limit));
    return;
  }
  if (over_bytes) {
    report_drop(events.size(), std::to_string(shared_->byte_limit) + " bytes");
    return;
  }
  wake_if_reached(before, length);
  KESTRO_DEBUG(kTarget, "Event queue has {} events.", length);
}

void EventQueue::report_drop(std::size_t count, const std::string& bound) const {
  std::size_t dropped = 0;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(shared_->drop_mutex);
    shared_->unreported_drops += count;
    shared_->last_drop_bound = bound;
    if (shared_->last_drop_report && now - *shared_->last_drop_report < kDropReportInterval) {
      return;
    }
    shared_->last_drop_report = now;
    dropped = std::exchange(shared_->unreported_drops, 0);
  }
  KESTRO_ERROR(kTarget, "Reached event queue memory boundary of {}; {} events dropped", bound,
               dropped);
}

std::size_t EventQueue::write_unreported_drops(bool only_if_due) const {
  std::size_t dropped = 0;
  std::string bound;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(shared_->drop_mutex);
    if (shared_->unreported_drops == 0) return 0;
    if (only_if_due && shared_->last_drop_report &&
        now - *shared_->last_drop_report < kDropReportInterval) {
      return 0;
    }
    shared_->last_drop_report = now;
    dropped = std::exchange(shared_->unreported_drops, 0);
    bound = shared_->last_drop_bound;
  }
  KESTRO_ERROR(kTarget, "Reached event queue memory boundary of {}; {} events dropped", bound,
               dropped);
  return dropped;
}

std::size_t EventQueue::log_unreported_drops() const { return write_unreported_drops(false); }

std::size_t EventQueue::log_unreported_drops_if_due() const { return write_unreported_drops(true); }

boost::asio::awaitable<void> EventQueue::queue_events(std::vector<std::string> events) {
  std::vector<controlplane::QueuedEvent> queued(std::make_move_iterator(events.begin()),
                                                std::make_move_iterator(events.end()));
  append(queued);
  co_return;
}

boost::asio::awaitable<void> EventQueue::queue_event(std::string event) {
  controlplane::QueuedEvent queued(std::move(event));
  append(std::span<controlplane::QueuedEvent>(&queued, 1));
  co_return;
}

boost::asio::awaitable<void> EventQueue::queue_written_event(controlplane::WrittenEvent event) {
  queue_written_event_now(std::move(event));
  co_return;
}

void EventQueue::queue_written_event_now(controlplane::WrittenEvent event) const {
  controlplane::QueuedEvent queued(std::move(event));
  append(std::span<controlplane::QueuedEvent>(&queued, 1));
}

boost::asio::awaitable<void> EventQueue::requeue(
    std::vector<controlplane::QueuedEvent> events) const {
  append(events);
  co_return;
}

boost::asio::awaitable<EventBatch> EventQueue::take_batch(std::size_t max_events) const {
  std::lock_guard guard(shared_->mutex);
  EventBatch batch;
  auto& events = shared_->events;
  const std::size_t n = std::min(events.size(), max_events);
  batch.events.reserve(n);
  std::move(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n),
            std::back_inserter(batch.events));
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n));
  for (const auto& event : batch.events) shared_->bytes -= event.text().size();
  batch.remaining = events.size();
  co_return batch;
}

boost::asio::awaitable<bool> EventQueue::has_events() const {
  std::lock_guard guard(shared_->mutex);
  co_return !shared_->events.empty();
}

boost::asio::awaitable<std::size_t> EventQueue::size() const {
  std::lock_guard guard(shared_->mutex);
  co_return shared_->events.size();
}

std::size_t EventQueue::size_now() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->events.size();
}

boost::asio::awaitable<std::vector<std::string>> EventQueue::contents() const {
  std::lock_guard guard(shared_->mutex);
  std::vector<std::string> texts;
  texts.reserve(shared_->events.size());
  for (const auto& event : shared_->events) texts.push_back(event.text());
  co_return texts;
}

void EventQueue::set_waker(std::size_t count, std::function<void()> waker) const {
  std::lock_guard lock(shared_->waker_mutex);
  shared_->waker = std::move(waker);
  shared_->wake_at.store(shared_->waker ? count : 0, std::memory_order_release);
}

void EventQueue::wake_if_reached(std::size_t before, std::size_t after) const {
  const std::size_t wake_at = shared_->wake_at.load(std::memory_order_acquire);
  if (wake_at == 0 || before >= wake_at || after < wake_at) return;
  std::function<void()> waker;
  {
    std::lock_guard lock(shared_->waker_mutex);
    waker = shared_->waker;
  }
  if (waker) waker();
}

}  // namespace kestro::proxy::event_sending
