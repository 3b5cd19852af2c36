#pragma once

// Values valid until a wall-clock instant. TtlCache is the map; TtlCacheWithPurging shares one map
// behind a fair reader-writer lock and purges expired entries on a fixed period.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <unordered_map>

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
}  // namespace detail

// Not synchronised: the caller holds the lock that guards it (read for get/len/is_empty, write
// for insert/purge_expired). The clock is read inside each operation. `Hash` is seeded per map:
// the default mixes a random seed into std::hash; a keyed hash is given its keys by the caller.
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

  explicit TtlCache(std::shared_ptr<core::Clock> clock = core::system_clock())
      : TtlCache(std::move(clock), default_hash()) {}
  TtlCache(std::shared_ptr<core::Clock> clock, Hash hash)
      : clock_(std::move(clock)), entries_(0, std::move(hash)) {}

  // Stores or replaces the entry; an expiry already in the past is stored but never returned.
  void insert(K key, V value, SystemTime expires_at) {
    Entry entry{std::move(value), expires_at, clock_->system_now()};
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second = std::move(entry);
    } else {
      entries_.emplace(std::move(key), std::move(entry));
    }
  }

  // The value, when present and now is strictly before its expiry.
  const V* get(const K& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (!(clock_->system_now() < it->second.expires_at)) return nullptr;
    return &it->second.value;
  }

  // Counts expired entries until they are purged.
  std::size_t len() const { return entries_.size(); }
  bool is_empty() const { return entries_.empty(); }

  // Removes every entry whose expiry is at or before now.
  void purge_expired() {
    const auto now = clock_->system_now();
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires_at <= now; });
  }

 private:
  std::shared_ptr<core::Clock> clock_;
  std::unordered_map<K, Entry, Hash> entries_;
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
    Shared(std::shared_ptr<core::Clock> clock, Hash hash)
        : map(std::move(clock), std::move(hash)) {}
    core::AsyncRwLock lock;
    TtlCache<K, V, Hash> map;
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
