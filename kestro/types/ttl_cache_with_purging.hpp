#pragma once

// Values valid until a wall-clock instant. TtlCache is the map; TtlCacheWithPurging shares one map
// behind a fair reader-writer lock and purges expired entries on a fixed period.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "kestro/core/async_rw_lock.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/random.hpp"

namespace kestro::types {

namespace detail {
// Mixes a per-map seed into the key's hash so that two maps do not share a bucket layout.
template <class K>
struct SeededHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const K& key) const {
    std::uint64_t h = std::hash<K>{}(key) ^ seed;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

// Generations of every TtlCache from one sequence, never reused: a thread's note of a hit (see
// TtlCacheHits) names the state of one map, never an equal number of another.
inline std::uint64_t next_ttl_cache_generation() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace detail

// Bounds on a TtlCache: entries, and the bytes their holders estimated for them. The default is
// no bound.
struct TtlCacheBounds {
  std::size_t max_entries = std::numeric_limits<std::size_t>::max();
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();

  bool bounded() const {
    return max_entries != std::numeric_limits<std::size_t>::max() ||
           max_bytes != std::numeric_limits<std::size_t>::max();
  }
};

// The entries one insertion evicted, by the bound that was exceeded when each went (the entry
// count first when both were).
struct TtlCacheEvictions {
  std::size_t over_entries = 0;
  std::size_t over_bytes = 0;
};

// Not synchronised: the caller holds the lock that guards it (read for get/len/is_empty, write
// for insert/purge_expired). The clock is read inside each operation. `Hash` is seeded per map:
// the default mixes a random seed into std::hash; a keyed hash is given its keys by the caller.
//
// A bounded cache evicts the least recently used entry (an insertion or a returned get counts as
// a use) while it holds more entries or more estimated bytes than its bounds. Uses are ordered by
// a tick that only an insertion moves on: a get stores the current tick in its entry with one
// relaxed atomic write, and only when the entry does not hold it already, so readers sharing the
// read lock write nothing shared but the entries they read, and a hot entry at most once per
// insertion. Gets between two insertions count as simultaneous. The order lives in a tree keyed
// by the tick each entry was last filed under; eviction takes its first entry and, when a get has
// touched it since, files it again under that newer tick instead: every touch is filed at most
// once, so an insertion costs O(log n) amortised. An unbounded cache keeps no order and a get
// writes nothing.
//
// Every change of the map (an insertion, a purge that removed something) gives it a new
// generation, which is read without the lock. A reader that got an entry under generation g may
// keep it and use it again, without the lock, for as long as the generation is still g and the
// entry has not expired: until the map changes, a get would give the same entry, and would store
// nothing in it either, since its use already holds the current tick.
template <class K, class V, class Hash = detail::SeededHash<K>>
class TtlCache {
 public:
  using SystemTime = core::Clock::SystemTime;

  struct Entry {
    V value;
    SystemTime expires_at;
    SystemTime inserted_at;
  };

  // A fresh random seed for the default hash; a default-made `Hash` otherwise.
  static Hash default_hash() {
    if constexpr (std::is_same_v<Hash, detail::SeededHash<K>>) {
      return Hash{core::system_random()->next_u64()};
    } else {
      return Hash{};
    }
  }

  explicit TtlCache(std::shared_ptr<core::Clock> clock = core::system_clock(),
                    TtlCacheBounds bounds = {})
      : TtlCache(std::move(clock), default_hash(), bounds) {}
  TtlCache(std::shared_ptr<core::Clock> clock, Hash hash, TtlCacheBounds bounds = {})
      : clock_(std::move(clock)),
        bounds_(bounds),
        bounded_(bounds.bounded()),
        entries_(0, std::move(hash)) {}
  TtlCache(const TtlCache&) = delete;
  TtlCache& operator=(const TtlCache&) = delete;

  // Stores or replaces the entry; an expiry already in the past is stored but never returned.
  // `bytes` is the holder's estimate of what the entry keeps alive, key included; only a byte
  // bound reads it. In a bounded cache the entry counts as just used, and least recently used
  // entries are evicted (the new one last) until the cache is within its bounds again.
  TtlCacheEvictions insert(K key, V value, SystemTime expires_at, std::size_t bytes = 0) {
    Entry entry{std::move(value), expires_at, clock_->system_now()};
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      bytes_ -= it->second.bytes;
      it->second.entry = std::move(entry);
      it->second.bytes = bytes;
      if (bounded_) order_.erase({it->second.filed, &*it});
    } else {
      it = entries_.try_emplace(std::move(key), std::move(entry), bytes).first;
    }
    bytes_ += bytes;
    if (!bounded_) {
      changed();
      return {};
    }
    const std::uint64_t tick = ++tick_;
    // Gets from now on are later than this insertion.
    ++tick_;
    it->second.filed = tick;
    it->second.used.store(tick, std::memory_order_relaxed);
    order_.insert({tick, &*it});
    const TtlCacheEvictions evicted = evict_to_bounds();
    changed();
    return evicted;
  }

  // The value, when present and now is strictly before its expiry. The key may be given as a view
  // of one when `Hash` is transparent (hashes the view as the key it stands for) and the view
  // compares equal to its key: then a lookup builds no key.
  template <class Q = K>
  const V* get(const Q& key) const {
    const Entry* entry = get_entry(key);
    return entry != nullptr ? &entry->value : nullptr;
  }

  // The same as get, with the entry's expiry and insertion time.
  template <class Q = K>
  const Entry* get_entry(const Q& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (!unexpired(it->second.entry.expires_at)) return nullptr;
    if (bounded_ && it->second.used.load(std::memory_order_relaxed) != tick_) {
      it->second.used.store(tick_, std::memory_order_relaxed);
    }
    return &it->second.entry;
  }

  // Whether now is strictly before `expires_at`, on the map's clock: what get asks of an entry.
  bool unexpired(SystemTime expires_at) const { return clock_->system_now() < expires_at; }

  // The map's current generation; a new one after every change. Needs no lock.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // The map's hash of `key` (or of a view of it).
  template <class Q = K>
  std::size_t hash(const Q& key) const {
    return entries_.hash_function()(key);
  }

  // Whether an entry is stored under `key`, expired or not; not a use.
  bool contains(const K& key) const { return entries_.find(key) != entries_.end(); }

  // Counts expired entries until they are purged.
  std::size_t len() const { return entries_.size(); }
  bool is_empty() const { return entries_.empty(); }
  // The sum of the stored entries' byte estimates.
  std::size_t bytes() const { return bytes_; }
  const TtlCacheBounds& bounds() const { return bounds_; }

  // Removes every entry whose expiry is at or before now.
  void purge_expired() {
    const auto now = clock_->system_now();
    bool removed = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.entry.expires_at <= now) {
        it = erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    if (removed) changed();
  }

 private:
  struct Slot {
    Slot(Entry e, std::size_t b) : entry(std::move(e)), bytes(b) {}
    Entry entry;
    std::size_t bytes;
    // The tick the entry is filed under in `order_`, and the tick of its last use; a get moves
    // the second only, under the read lock, so readers store it atomically.
    std::uint64_t filed = 0;
    mutable std::atomic<std::uint64_t> used{0};
  };
  // Transparent equality: a view of a key finds its entry when `Hash` is transparent too.
  using Map = std::unordered_map<K, Slot, Hash, std::equal_to<>>;
  using Node = typename Map::value_type;
  // Map nodes never move, so the tree can point at them.
  using Order = std::set<std::pair<std::uint64_t, Node*>>;

  void changed() {
    generation_.store(detail::next_ttl_cache_generation(), std::memory_order_release);
  }

  typename Map::iterator erase(typename Map::iterator it) {
    bytes_ -= it->second.bytes;
    if (bounded_) order_.erase({it->second.filed, &*it});
    return entries_.erase(it);
  }

  TtlCacheEvictions evict_to_bounds() {
    TtlCacheEvictions evicted;
    while (entries_.size() > bounds_.max_entries || bytes_ > bounds_.max_bytes) {
      const auto first = order_.begin();
      Node* node = first->second;
      const std::uint64_t used = node->second.used.load(std::memory_order_relaxed);
      if (used != first->first) {
        // Read since it was filed: file it under its last use and look again.
        order_.erase(first);
        node->second.filed = used;
        order_.insert({used, node});
        continue;
      }
      if (entries_.size() > bounds_.max_entries) {
        ++evicted.over_entries;
      } else {
        ++evicted.over_bytes;
      }
      erase(entries_.find(node->first));
    }
    return evicted;
  }

  std::shared_ptr<core::Clock> clock_;
  TtlCacheBounds bounds_;
  bool bounded_;
  Map entries_;
  Order order_;
  std::size_t bytes_ = 0;
  // Moves on by two per insertion (see the class comment); only under the write lock.
  std::uint64_t tick_ = 0;
  // Set under the write lock, read without any.
  std::atomic<std::uint64_t> generation_{detail::next_ttl_cache_generation()};
};

// Hits of TtlCaches with keys K and values V that this thread read, a few slots chosen by the
// key's hash, each with the generation of the map it was read from. A hit is good while its map
// is still at that generation (see TtlCache) and its entry has not expired; since generations are
// never reused, a slot never matches a map other than its own. V should be cheap to copy (a
// shared pointer): a slot keeps a copy, which stays alive until the slot is taken by another hit.
template <class K, class V, std::size_t Slots = 64>
class TtlCacheHits {
 public:
  using SystemTime = core::Clock::SystemTime;
  struct Hit {
    std::uint64_t generation = 0;
    K key{};
    V value{};
    SystemTime expires_at{};
  };

  // This thread's hit of `key` (or of a view of it) in the map at `generation`; null when there
  // is none.
  template <class Q = K>
  static const Hit* find(std::uint64_t generation, const Q& key, std::size_t hash) {
    const Hit& slot = slots()[hash % Slots];
    if (slot.generation != generation || !(slot.key == key)) return nullptr;
    latest() = &slot;
    return &slot;
  }

  // This thread's latest hit found or noted, when it is one of `key` in the map at `generation`:
  // the connections of a worker ask for the same key request after request, and comparing it
  // costs less than hashing it.
  template <class Q = K>
  static const Hit* find_latest(std::uint64_t generation, const Q& key) {
    const Hit* hit = latest();
    if (hit == nullptr || hit->generation != generation || !(hit->key == key)) return nullptr;
    return hit;
  }

  // Notes a hit read from the map at `generation` (under its read lock). The note holds until
  // another hit takes its slot on this thread.
  // A view of a key is made into the key (an explicit conversion) only when the slot holds another.
  template <class Q = K>
  static const Hit& remember(std::uint64_t generation, const Q& key, std::size_t hash,
                             const V& value, SystemTime expires_at) {
    Hit& slot = slots()[hash % Slots];
    slot.generation = generation;
    if (!(slot.key == key)) {
      if constexpr (std::is_same_v<Q, K>) {
        slot.key = key;
      } else {
        slot.key = static_cast<K>(key);
      }
    }
    slot.value = value;
    slot.expires_at = expires_at;
    latest() = &slot;
    return slot;
  }

 private:
  static std::array<Hit, Slots>& slots() {
    thread_local std::array<Hit, Slots> hits;
    return hits;
  }
  static const Hit*& latest() {
    thread_local const Hit* hit = nullptr;
    return hit;
  }
};

// Starts the detached purge task: an interval timer whose first tick is immediate; on each tick
// it takes the write lock and runs `purge`.
void spawn_purge_task(const boost::asio::any_io_executor& executor,
                      std::shared_ptr<core::Clock> clock, std::chrono::nanoseconds purge_interval,
                      std::shared_ptr<core::AsyncRwLock> lock, std::function<void()> purge);

template <class K, class V, class Hash = detail::SeededHash<K>>
class TtlCacheWithPurging {
 public:
  // The map and the lock that guards it; every copy of the cache refers to the same one. Lock
  // `lock` for reading around `map.get` (copying the value out) and for writing around
  // `map.insert`.
  struct Shared {
    Shared(std::shared_ptr<core::Clock> clock, Hash hash, TtlCacheBounds bounds = {})
        : map(std::move(clock), std::move(hash), bounds) {}
    core::AsyncRwLock lock;
    TtlCache<K, V, Hash> map;

    // What map.get gives for `key` under the read lock, as a plain call: without the lock when
    // this thread read the same entry before and the map has not changed since, else under the
    // read lock when that is granted at once. `value` points into this thread's note of the hit
    // and stays good until the thread's next lookup; `looked_up` is false when the lock was not
    // granted, so the map has not been looked at.
    struct Lookup {
      const V* value = nullptr;
      bool looked_up = false;
    };
    template <class Q = K>
    Lookup try_get(const Q& key) {
      using Hits = TtlCacheHits<K, V>;
      const std::uint64_t generation = map.generation();
      if (const auto* hit = Hits::find_latest(generation, key)) {
        return {map.unexpired(hit->expires_at) ? &hit->value : nullptr, true};
      }
      const std::size_t hash = map.hash(key);
      if (const auto* hit = Hits::find(generation, key, hash)) {
        return {map.unexpired(hit->expires_at) ? &hit->value : nullptr, true};
      }
      const auto guard = lock.try_read();
      if (!guard.owns_lock()) return {};
      const auto* entry = map.get_entry(key);
      if (entry == nullptr) return {nullptr, true};
      // Under the read lock the generation cannot move: it is the one the entry was read at.
      return {&Hits::remember(map.generation(), key, hash, entry->value, entry->expires_at).value,
              true};
    }
  };

  // Creates the empty cache and starts its purge task on `executor`. `purge_interval` must be
  // greater than zero.
  TtlCacheWithPurging(const boost::asio::any_io_executor& executor,
                      std::chrono::nanoseconds purge_interval,
                      std::shared_ptr<core::Clock> clock = core::system_clock())
      : TtlCacheWithPurging(executor, purge_interval, std::move(clock),
                            TtlCache<K, V, Hash>::default_hash()) {}
  TtlCacheWithPurging(const boost::asio::any_io_executor& executor,
                      std::chrono::nanoseconds purge_interval, std::shared_ptr<core::Clock> clock,
                      Hash hash)
      : shared_(std::make_shared<Shared>(clock, std::move(hash))) {
    std::shared_ptr<core::AsyncRwLock> lock(shared_, &shared_->lock);
    spawn_purge_task(executor, std::move(clock), purge_interval, std::move(lock),
                     [shared = shared_] { shared->map.purge_expired(); });
  }

  Shared& cache() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestro::types
