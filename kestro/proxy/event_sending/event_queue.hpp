#pragma once

// The process-wide queue of access-event texts. Every worker thread appends once per request, so
// each thread appends to a list of its own, under a lock that only the dispatch task's taking
// ever shares, and counts that list's texts and bytes in counters of its own: a request writes
// nothing that another worker writes. The bounds and the dispatch's wake-up read the sum of the
// threads' counts; an append whose sum comes near a bound is decided under one lock of the whole
// queue, so that appends running together meet the bounds as appends one after another would. The
// dispatch task takes batches from the threads' lists in turn; one thread's events keep their
// order. What a failed report puts back goes before them all, so that it keeps its place before
// events taken later. The queue never looks inside a text, and never logs one: events carry
// request data, so records name counts only. Log target kestro_proxy::event_sending.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kestro/controlplane/commands.hpp"
#include "kestro/proxy/event_sending/event_queuing.hpp"

namespace kestro::proxy::event_sending {

inline constexpr std::size_t kDefaultEventQueueLimit = 170000;
// The bound on the bytes of queued text, beside the count: events carry request headers, so a
// count alone lets a few thousand large requests hold gigabytes while the control plane is away.
inline constexpr std::size_t kEventQueueByteLimit = std::size_t{256} << 20;
// Drops are reported at most this often, each record with the count since the last one: a full
// queue under load would otherwise write one record per request.
inline constexpr std::chrono::seconds kDropReportInterval{1};

// A thread's list is handed on whole at this many events, the dispatch's batch size.
inline constexpr std::size_t kEventListChunk = 50;

// The process-wide count of queued texts beyond which new events are dropped; 170000 until set.
std::size_t event_queue_limit();
// Sets the limit once, for the component that starts the engine (the `max_events` option).
// Returns false, changing nothing, when it was already set.
bool set_event_queue_limit(std::size_t limit);

// What one send attempt took off the queue.
struct EventBatch {
  controlplane::QueuedEvents events;
  std::size_t remaining = 0;
  // Set when the batch holds events put back after a failed report: the place of the oldest of
  // them, and the most failures any of them has met.
  std::optional<std::uint64_t> place;
  std::uint32_t failures = 0;
};

// Events that a report failed to deliver, waiting at the front of the queue to go out again.
struct PutBack {
  controlplane::QueuedEvents events;
  // Their order among the others put back: the batches keep the order they were taken in.
  std::uint64_t place = 0;
  // Failed reports they were in, so far.
  std::uint32_t failures = 1;
  // Not taken before then.
  std::chrono::steady_clock::time_point due{};
};

// What a send attempt could take now.
struct Readiness {
  std::size_t events = 0;  // queued, less what was put back and is not due yet
  bool put_back_due = false;
  // When the first put-back events that are not due yet become due.
  std::optional<std::chrono::steady_clock::time_point> next_due;
};

// A handle to a queue; copies share the same list. The engine's queue is global_event_queue().
class EventQueue final : public EventQueuing {
 public:
  // A new, empty queue of its own. With `limit`, it ignores the process-wide limit.
  explicit EventQueue(std::optional<std::size_t> limit = std::nullopt,
                      std::size_t byte_limit = kEventQueueByteLimit);

  boost::asio::awaitable<void> queue_events(std::vector<std::string> events) override;
  boost::asio::awaitable<void> queue_event(std::string event) override;
  // Has `write` write events at the end of this thread's list, as the queue's appends do; it
  // returns false when it wrote nothing. `written(bytes)` is called, with the bytes of text
  // written, before the queue's own records, whether the events are then kept or dropped.
  template <class Write, class Written>
  void write_events_now(Write&& write, Written&& written) const {
    using W = std::remove_reference_t<Write>;
    using N = std::remove_reference_t<Written>;
    append(
        const_cast<void*>(static_cast<const void*>(&write)),
        [](void* w, controlplane::QueuedEvents& list) -> bool {
          return (*static_cast<W*>(w))(list);
        },
        const_cast<void*>(static_cast<const void*>(&written)),
        [](void* n, std::size_t bytes) { (*static_cast<N*>(n))(bytes); });
  }
  // Puts a batch that could not be sent back at the end, as queue_events does.
  boost::asio::awaitable<void> requeue(controlplane::QueuedEvents events) const;
  // Puts the events of a failed report back before every event not yet taken, in place order
  // among those put back, so that each producer's events keep their order. They were admitted
  // once and are never dropped: they count towards the bounds without being held to them.
  void put_back(PutBack events) const;

  // The bounds: a queue is over them when it holds strictly more texts than the limit, or more
  // bytes of text than the byte limit. At exactly the count limit one more event is still taken;
  // an event that would take the text past the byte limit is not. Appends check both under the
  // lock they append under; a dropped event or list is reported at ERROR, at most once per
  // kDropReportInterval.
  // Takes up to `max_events` texts from the front: the events put back that are due at `now`,
  // whole and in place order, then the producers' lists in turn. A `probe` (one report after an
  // outage) passes over events put back after two failures or more while anything else is
  // there, so that a batch the control plane always refuses cannot keep the others out.
  boost::asio::awaitable<EventBatch> take_batch(
      std::size_t max_events,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point::max(),
      bool probe = false) const;
  Readiness readiness(std::chrono::steady_clock::time_point now) const;
  boost::asio::awaitable<bool> has_events() const;
  boost::asio::awaitable<std::size_t> size() const;
  // The same, without a coroutine (for a caller outside any).
  std::size_t size_now() const;

  // Drops are written at most once per kDropReportInterval, so those of the last window before the
  // drops stopped wait for a later drop. These write them now: the first whenever drops are waiting
  // (for the stop, whose record would otherwise never come), the second only once the interval
  // since the last record has passed (for the dispatch task's wake-ups). Each returns the count
  // written.
  std::size_t log_unreported_drops() const;
  std::size_t log_unreported_drops_if_due() const;
  // Events dropped at a bound since the queue was made.
  std::uint64_t dropped() const;

  // Has `waker` called, on the producer's thread and outside the lock, whenever an append makes
  // the queue reach `count` texts; an empty function removes it. For the dispatch task, whose
  // idle wait would otherwise let a busy engine fill the queue to its limit.
  void set_waker(std::size_t count, std::function<void()> waker) const;

 private:
  // What tests read of a queue besides its operations (the texts it holds, whether it is over a
  // bound); defined with them.
  friend struct EventQueueInspection;

  // One thread's list. Its lock is taken by that thread when it appends and by the dispatch task
  // when it takes.
  struct alignas(64) Shard {
    std::mutex mutex;
    // Lists of kEventListChunk events, oldest first, and the list being filled: the dispatch
    // takes a batch of that size as a whole list, without copying it.
    std::deque<controlplane::QueuedEvents> full;
    controlplane::QueuedEvents events;
    // The texts in the lists and their bytes: written under the lock, read by anyone without it.
    std::atomic<std::size_t> count{0};
    std::atomic<std::size_t> bytes{0};
  };
  // The threads' lists that can be read without a lock; a thread beyond them shares one.
  static constexpr std::size_t kShardSlots = 1024;
  struct Totals {
    std::size_t count = 0;
    std::size_t bytes = 0;
  };
  struct Shared {
    Shared();
    // Names this queue in the threads' caches of their own shard; never reused.
    const std::uint64_t id;
    std::optional<std::size_t> limit;
    std::size_t byte_limit = kEventQueueByteLimit;
    // The threads' lists, in the order of their first append.
    std::mutex shards_mutex;
    std::vector<std::unique_ptr<Shard>> shards;
    std::unordered_map<std::thread::id, Shard*> by_thread;
    std::size_t next_shard = 0;  // the first one a batch is taken from
    // The same lists for the sums: set once each, before the count of them grows.
    std::array<std::atomic<Shard*>, kShardSlots> slots{};
    std::atomic<std::size_t> slots_used{0};
    // Decides, one at a time, the appends that take the queue near a bound.
    std::mutex bound_mutex;
    // Events put back after failed reports, by place; under shards_mutex. Only the dispatch task
    // touches them, and the counts let a take skip them when there are none.
    std::deque<PutBack> put_back;
    std::atomic<std::size_t> put_back_events{0};
    std::atomic<std::size_t> put_back_bytes{0};
    // Drops not yet reported, and when the last report went out.
    std::mutex drop_mutex;
    std::size_t unreported_drops = 0;
    std::string last_drop_bound;  // the bound the unreported drops met last
    std::optional<std::chrono::steady_clock::time_point> last_drop_report;
    std::uint64_t dropped = 0;  // since the start
    // 0: no waker; read without the mutex so that an append that crosses nothing takes no lock.
    std::atomic<std::size_t> wake_at{0};
    std::mutex waker_mutex;
    std::function<void()> waker;
  };
  using WriteFn = bool (*)(void*, controlplane::QueuedEvents&);
  using WrittenFn = void (*)(void*, std::size_t);
  // Keeps what `write` appends to this thread's list unless a bound is reached (then drops it all
  // and reports it).
  void append(void* write, WriteFn write_fn, void* written = nullptr,
              WrittenFn written_fn = nullptr) const;
  template <class Write>
  void append(Write write) const {
    append(&write, [](void* w, controlplane::QueuedEvents& list) -> bool {
      return (*static_cast<Write*>(w))(list);
    });
  }
  // Counts `events` and `bytes` just written to `shard` (whose lock the caller holds) unless that
  // passes a bound: 0 when kept, else the bound reached: 1 for the count, 2 for the bytes. On 0,
  // `producers` is the threads' texts with them.
  int admit(Shard& shard, std::size_t events, std::size_t bytes, std::size_t limit,
            std::size_t& producers) const;
  // The threads' texts and bytes, without those put back.
  Totals producer_totals() const;
  // All the queue holds.
  Totals totals() const;
  Shard& own_shard() const;
  void report_drop(std::size_t count, const std::string& bound) const;
  std::size_t write_unreported_drops(bool only_if_due) const;
  // Calls the waker when a queue that held `before` texts now holds `after`.
  void wake_if_reached(std::size_t before, std::size_t after) const;
  std::size_t limit() const;

  std::shared_ptr<Shared> shared_;
};

// A new handle to the process-wide queue, created empty on first use.
EventQueue global_event_queue();

// The one shared handle to the process-wide queue, for the producers that take any EventQueuing
// (connections compare against it to use the filters made over it).
const std::shared_ptr<EventQueuing>& global_event_queuing();

}  // namespace kestro::proxy::event_sending
