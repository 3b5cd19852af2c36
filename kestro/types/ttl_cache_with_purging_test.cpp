#include "kestro/types/ttl_cache_with_purging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>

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
TEST(TtlCacheBounded, EvictsOnlyLeastRecentlyUsedEntriesAndStaysWithinItsBounds) {
  auto clock = std::make_shared<core::ManualClock>();
  constexpr std::size_t kMaxEntries = 16;
  constexpr std::size_t kMaxBytes = 400;
  TtlCache<int, int> cache(clock, {kMaxEntries, kMaxBytes});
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
        const auto evicted = cache.insert(
            key, step, clock->system_now() + std::chrono::seconds(1 + random() % 100), bytes);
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
        if (cache.get(key) != nullptr) last_use[key] = moment;
        break;
    }
    ASSERT_EQ(cache.len(), last_use.size());
    ASSERT_LE(cache.len(), kMaxEntries);
    ASSERT_LE(cache.bytes(), kMaxBytes);
  }
  EXPECT_GT(evictions, 1000u);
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
