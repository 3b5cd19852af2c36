#include "kestro/types/ttl_cache_with_purging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "kestro/core/runtime.hpp"

namespace kestro::types {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class TtlCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  TtlCache<std::string, int> cache{clock};
  core::Clock::SystemTime now() const { return clock->system_now(); }
};

TEST_F(TtlCacheTest, EntryIsVisibleUntilItsExpiryButCountedUntilPurged) {
  cache.insert("k", 1, now() + 10s);
  clock->advance(10s - 1ns);
  ASSERT_NE(cache.get("k"), nullptr);
  EXPECT_EQ(*cache.get("k"), 1);
  clock->advance(1ns);  // now == expiry
  EXPECT_EQ(cache.get("k"), nullptr);
  EXPECT_EQ(cache.len(), 1u);
  cache.purge_expired();
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_TRUE(cache.is_empty());
}

TEST_F(TtlCacheTest, ReinsertingReplacesValueAndExpiry) {
  cache.insert("k", 1, now() + 1s);
  clock->advance(2s);
  EXPECT_EQ(cache.get("k"), nullptr);
  cache.insert("k", 2, now() + 5s);
  ASSERT_NE(cache.get("k"), nullptr);
  EXPECT_EQ(*cache.get("k"), 2);
  EXPECT_EQ(cache.len(), 1u);
}

TEST_F(TtlCacheTest, PastExpiryIsStoredButNeverReturnedAndPurged) {
  cache.insert("old", 1, now() - 1s);
  cache.insert("live", 2, now() + 1s);
  EXPECT_EQ(cache.get("old"), nullptr);
  EXPECT_EQ(cache.len(), 2u);
  cache.purge_expired();
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_NE(cache.get("live"), nullptr);
}

TEST_F(TtlCacheTest, FollowsTheWallClockWhenItIsSet) {
  cache.insert("k", 1, now() + 60s);
  const auto start = now();
  clock->set_system(start + 61s);  // set forward: expires early
  EXPECT_EQ(cache.get("k"), nullptr);
  clock->set_system(start - 3600s);  // set back: alive again, and longer
  EXPECT_NE(cache.get("k"), nullptr);
}

// A bounded cache against a model of its uses under random insertions, lookups and purges: every
// entry it evicts is one whose last use is no later than that of any entry it keeps (lookups
// between two insertions count as one moment), and it never holds more than its bounds.
// Lookups go through map.get, or through the thread's kept hits (Shared::try_get), which must
// count as the same uses.
class TtlCacheBounded : public ::testing::TestWithParam<bool> {};

TEST_P(TtlCacheBounded, EvictsOnlyLeastRecentlyUsedEntriesAndStaysWithinItsBounds) {
  const bool through_kept_hits = GetParam();
  auto clock = std::make_shared<core::ManualClock>();
  constexpr std::size_t kMaxEntries = 16;
  constexpr std::size_t kMaxBytes = 400;
  using Cache = TtlCacheWithPurging<int, std::shared_ptr<const int>>;
  Cache::Shared shared(clock, TtlCache<int, std::shared_ptr<const int>>::default_hash(),
                       {kMaxEntries, kMaxBytes});
  auto& cache = shared.map;
  const auto found = [&](int key) {
    return through_kept_hits ? shared.try_get(key).value != nullptr : cache.get(key) != nullptr;
  };
  std::map<int, std::uint64_t> last_use;  // the model: the live keys and their last use
  std::uint64_t moment = 0;
  std::mt19937 random(42);
  std::size_t evictions = 0;
  for (int step = 0; step < 20'000; ++step) {
    const int key = static_cast<int>(random() % 40);
    switch (random() % 8) {
      case 0:
      case 1:
      case 2: {
        const auto bytes = static_cast<std::size_t>(random() % 60);
        const auto before = last_use;
        const auto evicted =
            cache.insert(key, std::make_shared<const int>(step),
                         clock->system_now() + std::chrono::seconds(1 + random() % 100), bytes);
        last_use[key] = ++moment;
        ++moment;
        std::uint64_t oldest_gone = 0;
        std::size_t gone = 0;
        for (auto it = last_use.begin(); it != last_use.end();) {
          if (!cache.contains(it->first)) {
            oldest_gone = std::max(oldest_gone, it->second);
            ++gone;
            it = last_use.erase(it);
          } else {
            ++it;
          }
        }
        EXPECT_EQ(gone, evicted.over_entries + evicted.over_bytes) << "step " << step;
        for (const auto& [kept, use] : last_use) {
          EXPECT_LE(oldest_gone, use) << "step " << step << ": key " << kept << " kept";
        }
        evictions += gone;
        break;
      }
      case 3:
        clock->advance(std::chrono::seconds(random() % 10));
        cache.purge_expired();
        for (auto it = last_use.begin(); it != last_use.end();) {
          it = cache.contains(it->first) ? std::next(it) : last_use.erase(it);
        }
        break;
      default:
        if (found(key)) last_use[key] = moment;
        break;
    }
    ASSERT_EQ(cache.len(), last_use.size());
    ASSERT_LE(cache.len(), kMaxEntries);
    ASSERT_LE(cache.bytes(), kMaxBytes);
  }
  EXPECT_GT(evictions, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Lookups, TtlCacheBounded, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KeptHits" : "MapGet"; });

using Shared = TtlCacheWithPurging<std::string, std::shared_ptr<const int>>::Shared;

std::optional<int> kept_value(Shared& shared, const std::string& key) {
  const auto found = shared.try_get(key);
  EXPECT_TRUE(found.looked_up);
  if (found.value == nullptr) return std::nullopt;
  return **found.value;
}

// A hit kept by the thread answers while the map is unchanged and the entry unexpired, and never
// after a change: a replacement, an expiry, a purge.
TEST(TtlCacheKeptHits, FollowEveryChangeOfTheMap) {
  auto clock = std::make_shared<core::ManualClock>();
  Shared shared(clock, TtlCache<std::string, std::shared_ptr<const int>>::default_hash());
  const auto put = [&](const std::string& key, int value, std::chrono::seconds ttl) {
    shared.map.insert(key, std::make_shared<const int>(value), clock->system_now() + ttl);
  };
  EXPECT_EQ(kept_value(shared, "k"), std::nullopt);  // a miss is not kept
  put("k", 1, 10s);
  EXPECT_EQ(kept_value(shared, "k"), 1);
  EXPECT_EQ(kept_value(shared, "k"), 1);
  put("k", 2, 10s);
  EXPECT_EQ(kept_value(shared, "k"), 2);
  put("other", 3, 10s);  // a change elsewhere: read again, same answer
  EXPECT_EQ(kept_value(shared, "k"), 2);
  clock->advance(10s - 1ns);
  EXPECT_EQ(kept_value(shared, "k"), 2);
  clock->advance(1ns);  // the kept hit's own expiry
  EXPECT_EQ(kept_value(shared, "k"), std::nullopt);
  clock->set_system(clock->system_now() - 1s);  // the wall clock set back: alive again
  EXPECT_EQ(kept_value(shared, "k"), 2);

  put("k", 4, 5s);
  put("short", 5, 1s);
  EXPECT_EQ(kept_value(shared, "k"), 4);
  clock->advance(2s);
  shared.map.purge_expired();  // removes "short" only
  EXPECT_EQ(kept_value(shared, "k"), 4);
  clock->advance(3s);
  shared.map.purge_expired();
  EXPECT_EQ(shared.map.len(), 0u);
  clock->set_system(clock->system_now() - 1h);  // the entry is gone, not merely expired
  EXPECT_EQ(kept_value(shared, "k"), std::nullopt);

  // Hits of one map never answer for another, even for an equal key.
  Shared second(clock, TtlCache<std::string, std::shared_ptr<const int>>::default_hash());
  put("k", 6, 10s);
  EXPECT_EQ(kept_value(shared, "k"), 6);
  EXPECT_EQ(kept_value(second, "k"), std::nullopt);
}

// A kept hit needs no lock, so a writer holding or awaiting the lock does not hold it up; a key
// not kept is not looked at until the lock is granted.
TEST(TtlCacheKeptHits, AnswerWithoutTheLockWhileAWriterHasIt) {
  asio::io_context io;
  auto clock = std::make_shared<core::ManualClock>();
  Shared shared(clock, TtlCache<std::string, std::shared_ptr<const int>>::default_hash());
  shared.map.insert("kept", std::make_shared<const int>(1), clock->system_now() + 10s);
  shared.map.insert("other", std::make_shared<const int>(2), clock->system_now() + 10s);
  EXPECT_EQ(kept_value(shared, "kept"), 1);

  std::optional<core::AsyncRwLockGuard> writer;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { writer = co_await shared.lock.write(); },
      asio::detached);
  core::run_until_idle(io);
  ASSERT_TRUE(writer && writer->owns_lock());
  const auto kept = shared.try_get("kept");
  ASSERT_NE(kept.value, nullptr);
  EXPECT_EQ(**kept.value, 1);
  const auto other = shared.try_get("other");
  EXPECT_EQ(other.value, nullptr);
  EXPECT_FALSE(other.looked_up);

  shared.map.insert("kept", std::make_shared<const int>(3), clock->system_now() + 10s);
  EXPECT_FALSE(shared.try_get("kept").looked_up);  // changed: the lock is needed again
  writer.reset();
  EXPECT_EQ(kept_value(shared, "kept"), 3);
}

// Readers on several threads while a writer replaces, expires and purges entries under the
// write lock. Every answer is for the key asked; a reader never sees an entry older than one it
// saw before; and once the writer is done, every reader sees its last values.
TEST(TtlCacheKeptHits, ReadersFollowAWriterAcrossThreads) {
  constexpr int kKeys = 8;
  constexpr int kReaders = 4;
  constexpr int kWrites = 4000;
  struct Value {
    int key;
    int version;
  };
  using Cache = TtlCacheWithPurging<int, std::shared_ptr<const Value>>;
  auto clock = std::make_shared<core::ManualClock>();
  Cache::Shared shared(clock, TtlCache<int, std::shared_ptr<const Value>>::default_hash());
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};

  std::vector<std::thread> readers;
  std::vector<std::array<int, kKeys>> last_seen(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      auto& seen = last_seen[r];
      seen.fill(-1);
      const auto read_all = [&] {
        for (int key = 0; key < kKeys; ++key) {
          const auto found = shared.try_get(key);
          if (found.value == nullptr) continue;
          const Value& value = **found.value;
          if (value.key != key || value.version < seen[key]) ++failures;
          seen[key] = value.version;
        }
      };
      while (writing.load()) read_all();
      // The writer is done: wait until the lock is free, then every key must show its last value.
      for (int key = 0; key < kKeys; ++key) {
        Cache::Shared::Lookup found;
        while (!(found = shared.try_get(key)).looked_up) std::this_thread::yield();
        if (found.value == nullptr || (*found.value)->version != kWrites - kKeys + key) ++failures;
      }
    });
  }

  asio::io_context io;
  // A writer parked behind readers is woken from their threads: the loop waits for that.
  auto work = asio::make_work_guard(io);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int version = 0; version < kWrites; ++version) {
          const int key = version % kKeys;
          auto guard = co_await shared.lock.write();
          shared.map.insert(key, std::make_shared<const Value>(Value{key, version}),
                            clock->system_now() + 1h);
          // An entry that expires at once and is purged: a change no reader asks about.
          if (version % 16 == 0) {
            shared.map.insert(kKeys, std::make_shared<const Value>(Value{kKeys, version}),
                              clock->system_now());
            shared.map.purge_expired();
          }
        }
      },
      [&](std::exception_ptr) { work.reset(); });
  io.run();
  writing.store(false);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(TtlCacheWithPurging, PurgesAtStartThenEveryPeriodAndCatchesUpAfterABlockedPurge) {
  asio::io_context io;
  auto clock = std::make_shared<core::ManualClock>();
  TtlCacheWithPurging<std::string, int> cache(io.get_executor(), 60s, clock);
  auto& shared = cache.cache();
  const auto t0 = clock->system_now();

  // Entries expiring at 30, 90, 150, 210 and 270 seconds.
  for (int i = 0; i < 5; ++i) shared.map.insert("k" + std::to_string(i), i, t0 + 30s + i * 60s);
  core::run_until_idle(io);  // first purge, at once
  EXPECT_EQ(shared.map.len(), 5u);

  clock->advance(59s);
  core::run_until_idle(io);
  EXPECT_EQ(shared.map.len(), 5u);  // expired k0 still counted: no purge before 60 s
  clock->advance(1s);
  core::run_until_idle(io);
  EXPECT_EQ(shared.map.len(), 4u);

  // A long-held read lock delays the purge at 120 s; the missed ticks follow at once.
  std::optional<core::AsyncRwLockGuard> reader;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { reader = co_await shared.lock.read(); }, asio::detached);
  core::run_until_idle(io);
  clock->advance(160s);  // now 220 s: ticks at 120, 180 were due
  core::run_until_idle(io);
  EXPECT_EQ(shared.map.len(), 4u);
  reader.reset();
  core::run_until_idle(io);
  EXPECT_EQ(shared.map.len(), 1u);  // k1..k3 (90, 150, 210) gone; k4 (270) stays

  clock->advance(39s);  // 259 s
  core::run_until_idle(io);
  EXPECT_EQ(shared.map.len(), 1u);
  clock->advance(11s);  // 270 s: no tick until 300 s
  core::run_until_idle(io);
  EXPECT_EQ(shared.map.len(), 1u);
  clock->advance(30s);
  core::run_until_idle(io);
  EXPECT_EQ(shared.map.len(), 0u);
  clock->drop_sleepers();
}

}  // namespace
}  // namespace kestro::types
