#include "kestro/proxy/event_sending/event_queue.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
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

EventQueue::EventQueue(std::optional<std::size_t> limit, std::size_t byte_limit)
    : shared_(std::make_shared<Shared>()) {
  shared_->limit = limit;
  shared_->byte_limit = byte_limit;
}

EventQueue global_event_queue() {
  static const EventQueue queue;
  return queue;
}

const std::shared_ptr<EventQueuing>& global_event_queuing() {
  static const std::shared_ptr<EventQueuing> queue =
      std::make_shared<EventQueue>(global_event_queue());
  return queue;
}

std::size_t EventQueue::limit() const {
  return shared_->limit ? *shared_->limit : event_queue_limit();
}

namespace {
std::atomic<std::uint64_t> g_next_queue_id{1};
}  // namespace

EventQueue::Shared::Shared() : id(g_next_queue_id.fetch_add(1, std::memory_order_relaxed)) {}

EventQueue::Totals EventQueue::producer_totals() const {
  Totals out;
  const std::size_t n = shared_->slots_used.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    const Shard* shard = shared_->slots[i].load(std::memory_order_acquire);
    out.count += shard->count.load();
    out.bytes += shard->bytes.load();
  }
  return out;
}

EventQueue::Totals EventQueue::totals() const {
  Totals out = producer_totals();
  out.count += shared_->put_back_events.load();
  out.bytes += shared_->put_back_bytes.load();
  return out;
}

EventQueue::Shard& EventQueue::own_shard() const {
  // One entry per thread: a worker appends to the process-wide queue alone.
  thread_local std::uint64_t cached_queue = 0;
  thread_local Shard* cached_shard = nullptr;
  if (cached_queue == shared_->id) return *cached_shard;
  std::lock_guard guard(shared_->shards_mutex);
  const auto self = std::this_thread::get_id();
  Shard*& shard = shared_->by_thread[self];
  if (shard == nullptr) {
    const std::size_t at = shared_->shards.size();
    if (at < kShardSlots) {
      shared_->shards.push_back(std::make_unique<Shard>());
      shard = shared_->shards.back().get();
      shared_->slots[at].store(shard, std::memory_order_release);
      shared_->slots_used.store(at + 1, std::memory_order_release);
    } else {
      // A thread beyond them all shares a list; its events still keep their order.
      shard = shared_->shards[std::hash<std::thread::id>{}(self) % kShardSlots].get();
    }
  }
  cached_queue = shared_->id;
  cached_shard = shard;
  return *shard;
}

int EventQueue::admit(Shard& shard, std::size_t events, std::size_t bytes, std::size_t limit,
                      std::size_t& producers) const {
  // Counted first, then the sums read: of two appends running together, at least one sees the
  // other's count (the counters and their reads are sequentially consistent). An append whose sum
  // stays within both bounds is kept as it is; one that would pass a bound is decided again under
  // the bound lock, by the rule of appends one after another: the count first, an append at
  // exactly the count limit still taken, one past the byte limit not.
  const auto count = [&] {
    shard.count.fetch_add(events);
    shard.bytes.fetch_add(bytes);
  };
  const auto uncount = [&] {
    shard.count.fetch_sub(events);
    shard.bytes.fetch_sub(bytes);
  };
  const auto within = [&](const Totals& all) {
    return all.count <= limit && all.bytes <= shared_->byte_limit;
  };
  count();
  Totals producer = producer_totals();
  const auto put_back = [&] {
    return Totals{shared_->put_back_events.load(), shared_->put_back_bytes.load()};
  };
  Totals held = put_back();
  if (within(Totals{producer.count + held.count, producer.bytes + held.bytes})) {
    producers = producer.count;
    return 0;
  }
  uncount();
  std::lock_guard bound(shared_->bound_mutex);
  count();
  producer = producer_totals();
  held = put_back();
  const Totals all{producer.count + held.count, producer.bytes + held.bytes};
  if (all.count - events > limit) {
    uncount();
    return 1;
  }
  if (all.bytes > shared_->byte_limit) {
    uncount();
    return 2;
  }
  producers = producer.count;
  return 0;
}

void EventQueue::append(void* write, WriteFn write_fn, void* written, WrittenFn written_fn) const {
  const std::size_t limit = this->limit();
  Shard& shard = own_shard();
  std::size_t events = 0;
  std::size_t incoming = 0;
  std::size_t before = 0;
  std::size_t after = 0;
  int over = 0;
  {
    std::lock_guard guard(shard.mutex);
    auto& list = shard.events;
    const std::size_t old_size = list.size();
    const std::size_t old_bytes = list.text_bytes();
    if (!write_fn(write, list)) return;
    events = list.size() - old_size;
    incoming = list.text_bytes() - old_bytes;
    // The threads' texts are read before this append's are counted, and again after (by admit):
    // the append whose count takes them past a mark sees them below it first and at or above it
    // after, however other appends interleave (the dispatch's wake-up).
    before = producer_totals().count;
    over = admit(shard, events, incoming, limit, after);
    if (over != 0) {
      list.truncate(old_size);
    } else if (list.size() >= kEventListChunk) {
      shard.full.push_back(std::move(list));
      list.reserve_like(shard.full.back());
    }
  }
  if (written_fn != nullptr) written_fn(written, incoming);
  if (over == 1) {
    report_drop(events, std::to_string(limit));
    return;
  }
  if (over == 2) {
    report_drop(events, std::to_string(shared_->byte_limit) + " bytes");
    return;
  }
  wake_if_reached(before, after);
  KESTRO_DEBUG(kTarget, "Event queue has {} events.", totals().count);
}

void EventQueue::report_drop(std::size_t count, const std::string& bound) const {
  std::size_t dropped = 0;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(shared_->drop_mutex);
    shared_->dropped += count;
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

std::uint64_t EventQueue::dropped() const {
  std::lock_guard lock(shared_->drop_mutex);
  return shared_->dropped;
}

boost::asio::awaitable<void> EventQueue::queue_events(std::vector<std::string> events) {
  append([&events](controlplane::QueuedEvents& list) {
    for (const auto& text : events) list.push_text(text);
    return true;
  });
  co_return;
}

boost::asio::awaitable<void> EventQueue::queue_event(std::string event) {
  append([&event](controlplane::QueuedEvents& list) {
    list.push_text(event);
    return true;
  });
  co_return;
}

boost::asio::awaitable<void> EventQueue::requeue(controlplane::QueuedEvents events) const {
  append([&events](controlplane::QueuedEvents& list) {
    list.append(events);
    return true;
  });
  co_return;
}

void EventQueue::put_back(PutBack events) const {
  const std::size_t n = events.events.size();
  if (n == 0) return;
  const std::size_t bytes = events.events.text_bytes();
  std::lock_guard registry(shared_->shards_mutex);
  auto& list = shared_->put_back;
  const auto at = std::upper_bound(
      list.begin(), list.end(), events.place,
      [](std::uint64_t place, const PutBack& other) { return place < other.place; });
  list.insert(at, std::move(events));
  // Counted before a take can see them, so that its count never goes below zero.
  shared_->put_back_events.fetch_add(n);
  shared_->put_back_bytes.fetch_add(bytes);
}

boost::asio::awaitable<EventBatch> EventQueue::take_batch(std::size_t max_events,
                                                          std::chrono::steady_clock::time_point now,
                                                          bool probe) const {
  EventBatch batch;
  std::size_t taken = 0;
  {
    std::lock_guard registry(shared_->shards_mutex);
    // Events put back go first: they were taken before anything still in the threads' lists.
    bool fresh = true;
    auto& put_back = shared_->put_back;
    if (!put_back.empty()) {
      const auto take_whole = [&](std::deque<PutBack>::iterator it) {
        const std::size_t n = it->events.size();
        const std::size_t bytes = it->events.text_bytes();
        shared_->put_back_bytes.fetch_sub(bytes);
        if (taken == 0) {
          batch.events.swap(it->events);
        } else {
          it->events.move_front_to(n, batch.events);
        }
        taken += n;
        batch.place = batch.place ? std::min(*batch.place, it->place) : it->place;
        batch.failures = std::max(batch.failures, it->failures);
        shared_->put_back_events.fetch_sub(n);
        return put_back.erase(it);
      };
      // Whole, in place order; one that does not fit ends the batch, so that nothing taken later
      // goes before it.
      const auto take_due = [&](bool repeated_too) {
        for (auto it = put_back.begin(); it != put_back.end() && taken < max_events;) {
          if (it->due > now || (!repeated_too && it->failures > 1)) {
            ++it;
          } else if (it->events.size() > max_events - taken) {
            if (taken == 0) {
              // Longer than a batch (not one the dispatch put back): its front goes alone.
              const std::size_t bytes_before = it->events.text_bytes();
              it->events.move_front_to(max_events, batch.events);
              taken = max_events;
              const std::size_t bytes = bytes_before - it->events.text_bytes();
              batch.place = it->place;
              batch.failures = it->failures;
              shared_->put_back_bytes.fetch_sub(bytes);
              shared_->put_back_events.fetch_sub(max_events);
            }
            fresh = false;
            return;
          } else {
            it = take_whole(it);
          }
        }
      };
      take_due(!probe);
      if (probe && taken == 0 && fresh && producer_totals().count == 0) {
        take_due(true);  // nothing else to probe with
      }
    }
    const std::size_t shards = fresh ? shared_->shards.size() : 0;
    // The threads' lists take turns at the front of a batch, so a busy one cannot hold back the
    // others.
    for (std::size_t i = 0; i < shards && taken < max_events; ++i) {
      Shard& shard = *shared_->shards[(shared_->next_shard + i) % shards];
      std::lock_guard guard(shard.mutex);
      const auto take = [&](controlplane::QueuedEvents& list) {
        const std::size_t n = std::min(list.size(), max_events - taken);
        if (n == 0) return;
        const std::size_t bytes_before = list.text_bytes();
        if (taken == 0 && n == list.size()) {
          batch.events.swap(list);  // the whole list, as it is
        } else {
          list.move_front_to(n, batch.events);
        }
        taken += n;
        const std::size_t bytes = bytes_before - list.text_bytes();
        shard.count.fetch_sub(n);
        shard.bytes.fetch_sub(bytes);
      };
      while (!shard.full.empty() && taken < max_events) {
        take(shard.full.front());
        if (!shard.full.front().empty()) break;
        shard.full.pop_front();
      }
      if (shard.full.empty() && taken < max_events) {
        const bool whole = taken == 0 && shard.events.size() <= max_events;
        take(shard.events);
        // The thread gets room for as much again.
        if (whole) shard.events.reserve_like(batch.events);
      }
    }
    if (shards > 0) shared_->next_shard = (shared_->next_shard + 1) % shards;
  }
  batch.remaining = totals().count;
  co_return batch;
}

Readiness EventQueue::readiness(std::chrono::steady_clock::time_point now) const {
  Readiness ready;
  ready.events = totals().count;
  if (shared_->put_back_events.load(std::memory_order_acquire) == 0) return ready;
  std::lock_guard registry(shared_->shards_mutex);
  for (const auto& events : shared_->put_back) {
    if (events.due <= now) {
      ready.put_back_due = true;
    } else {
      ready.events -= std::min(ready.events, events.events.size());
      ready.next_due = ready.next_due ? std::min(*ready.next_due, events.due) : events.due;
    }
  }
  return ready;
}

boost::asio::awaitable<bool> EventQueue::has_events() const { co_return totals().count > 0; }

boost::asio::awaitable<std::size_t> EventQueue::size() const { co_return totals().count; }

std::size_t EventQueue::size_now() const { return totals().count; }

void EventQueue::set_waker(std::size_t count, std::function<void()> waker) const {
  std::lock_guard lock(shared_->waker_mutex);
  shared_->waker = std::move(waker);
  shared_->wake_at.store(shared_->waker ? count : 0, std::memory_order_release);
}

void EventQueue::wake_if_reached(std::size_t before, std::size_t after) const {
  // The counts are the producers' own: events put back to wait for their time are not.
  const std::size_t wake_at = shared_->wake_at.load(std::memory_order_acquire);
  if (wake_at == 0) return;
  if (before >= wake_at || after < wake_at) return;
  std::function<void()> waker;
  {
    std::lock_guard lock(shared_->waker_mutex);
    waker = shared_->waker;
  }
  if (waker) waker();
}

}  // namespace kestro::proxy::event_sending
