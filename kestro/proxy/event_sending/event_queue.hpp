#pragma once

// The process-wide queue of access-event texts. Producers append and the dispatch task takes
// batches from the front, each under a plain mutex held for the move of the texts alone: every
// worker thread appends once per request, and a lock that could be held across a suspension
// would queue them behind each other's wake-ups. The queue never looks inside a text, and never
// logs one: events carry request data, so records name counts only. Log target
// kestro_proxy::event_sending.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestro/proxy/event_sending/event_queuing.hpp"

namespace kestro::proxy::event_sending {

inline constexpr std::size_t kDefaultEventQueueLimit = 170000;
// The bound on the bytes of queued text, beside the count: events carry request headers, so a
// count alone lets a few thousand large requests hold gigabytes while the control plane is away.
inline constexpr std::size_t kEventQueueByteLimit = std::size_t{256} << 20;
// Drops are reported at most this often, each record with the count since the last one: a full
// queue under load would otherwise write one record per request.
inline constexpr std::chrono::seconds kDropReportInterval{1};

// The process-wide count of queued texts beyond which new events are dropped; 170000 until set.
std::size_t event_queue_limit();
// Sets the limit once, for the component that starts the engine (the `max_events` option).
// Returns false, changing nothing, when it was already set.
bool set_event_queue_limit(std::size_t limit);

// What one send attempt took off the queue.
struct EventBatch {
  std::vector<controlplane::QueuedEvent> events;
  std::size_t remaining = 0;
};

// A handle to a queue; copies share the same list. The production queue is global_event_queue();
// tests make private ones.
class EventQueue final : public EventQueuing {
 public:
  // A new, empty, private queue. With `limit`, it ignores the process-wide limit.
  static EventQueue make_private(std::optional<std::size_t> limit = std::nullopt,
                                 std::size_t byte_limit = kEventQueueByteLimit);

  boost::asio::awaitable<void> queue_events(std::vector<std::string> events) override;
  boost::asio::awaitable<void> queue_event(std::string event) override;
  boost::asio::awaitable<void> queue_written_event(controlplane::WrittenEvent event) override;
  // The same as a plain call: this queue never makes a producer wait.
  void queue_written_event_now(controlplane::WrittenEvent event) const;
  // Puts a batch that could not be sent back at the end, as queue_events does.
  boost::asio::awaitable<void> requeue(std::vector<controlplane::QueuedEvent> events) const;

  // Whether the list holds strictly more texts than the limit, or more bytes of text than the
  // byte limit. At exactly the count limit one more event is still taken; an event that would take
  // the text past the byte limit is not. Appends check both under the lock they append under;
  // a dropped event or list is reported at ERROR, at most once per kDropReportInterval.
  boost::asio::awaitable<bool> is_over_bound() const;
  // Takes up to `max_events` texts from the front.
  boost::asio::awaitable<EventBatch> take_batch(std::size_t max_events) const;
  boost::asio::awaitable<bool> has_events() const;
  boost::asio::awaitable<std::size_t> size() const;
  // The same, without a coroutine (for a caller outside any).
  std::size_t size_now() const;
  // A copy of the queued texts, in order.
  boost::asio::awaitable<std::vector<std::string>> contents() const;

  // Drops are written at most once per kDropReportInterval, so those of the last window before the
  // drops stopped wait for a later drop. These write them now: the first whenever drops are waiting
  // (for the stop, whose record would otherwise never come), the second only once the interval
  // since the last record has passed (for the dispatch task's wake-ups). Each returns the count
  // written.
  std::size_t log_unreported_drops() const;
  std::size_t log_unreported_drops_if_due() const;

  // Has `waker` called, on the producer's thread and outside the lock, whenever an append makes
  // the queue reach `count` texts; an empty function removes it. For the dispatch task, whose
  // idle wait would otherwise let a busy engine fill the queue to its limit.
  void set_waker(std::size_t count, std::function<void()> waker) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<controlplane::QueuedEvent> events;
    std::size_t bytes = 0;  // of the texts in `events`
    std::optional<std::size_t> limit;
    std::size_t byte_limit = kEventQueueByteLimit;
    // Drops not yet reported, and when the last report went out.
    std::mutex drop_mutex;
    std::size_t unreported_drops = 0;
    std::string last_drop_bound;  // the bound the unreported drops met last
    std::optional<std::chrono::steady_clock::time_point> last_drop_report;
    // 0: no waker; read without the mutex so that an append that crosses nothing takes no lock.
    std::atomic<std::size_t> wake_at{0};
    std::mutex waker_mutex;
    std::function<void()> waker;
  };
  // Appends `events` unless a bound is reached (then drops them all and reports it).
  void append(std::span<controlplane::QueuedEvent> events) const;
  void report_drop(std::size_t count, const std::string& bound) const;
  std::size_t write_unreported_drops(bool only_if_due) const;
  // Calls the waker when a queue that held `before` texts now holds `after`.
  void wake_if_reached(std::size_t before, std::size_t after) const;
  friend EventQueue global_event_queue();
  explicit EventQueue(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::size_t limit() const;

  std::shared_ptr<Shared> shared_;
};

// A new handle to the process-wide queue, created empty on first use.
EventQueue global_event_queue();

// The one shared handle to the process-wide queue, for the producers that take any EventQueuing
// (connections compare against it to use the filters made over it).
const std::shared_ptr<EventQueuing>& global_event_queuing();

}  // namespace kestro::proxy::event_sending
