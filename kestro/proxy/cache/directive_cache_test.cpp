#include "kestro/proxy/cache/directive_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestro/core/runtime.hpp"
#include "kestro/testing/log_capture.hpp"

namespace kestro::proxy::cache {
namespace {

using core::log::Level;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using std::chrono::seconds;

constexpr std::string_view kTarget = "kestro_proxy::cache::directive_cache";

directive::AgentProxyDirective directive_with_id(std::string id) {
  directive::AgentProxyDirective directive;
  directive.id = std::move(id);
  return directive;
}

TEST(DirectiveCache, ReturnsAnEntryUntilItsExpiryWithoutRemovingIt) {
  const auto clock = std::make_shared<core::ManualClock>();
  DirectiveCache cache(clock);
  EXPECT_TRUE(cache.is_empty());
  EXPECT_EQ(cache.get("K"), nullptr);

  cache.insert("K", directive_with_id("d1"), clock->system_now() + seconds(10));
  cache.insert("Z", directive_with_id("d0"), clock->system_now());  // a lifetime of 0

  EXPECT_EQ(cache.len(), 2u);
  EXPECT_FALSE(cache.is_empty());
  ASSERT_NE(cache.get("K"), nullptr);
  EXPECT_EQ(cache.get("K")->id, "d1");
  EXPECT_EQ(cache.get("k"), nullptr);  // keys compare byte for byte
  EXPECT_EQ(cache.get("K "), nullptr);
  EXPECT_EQ(cache.get("Z"), nullptr);  // expired at its insertion

  clock->advance(seconds(10) - std::chrono::nanoseconds(1));
  ASSERT_NE(cache.get("K"), nullptr);
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(cache.get("K"), nullptr);
  EXPECT_EQ(cache.len(), 2u);  // expired entries stay until purged

  // A later insertion under the same key replaces the entry.
  cache.insert("K", directive_with_id("d2"), clock->system_now() + seconds(5));
  EXPECT_EQ(cache.len(), 2u);
  ASSERT_NE(cache.get("K"), nullptr);
  EXPECT_EQ(cache.get("K")->id, "d2");

  cache.purge_expired();
  EXPECT_EQ(cache.len(), 1u);
  clock->advance(seconds(5));
  cache.purge_expired();
  EXPECT_TRUE(cache.is_empty());
}

// A client that varies its Host header leaves one entry per name: the purge task takes out the
// expired ones every period, under the write lock.
TEST(DirectiveCache, ThePurgeTaskRemovesExpiredEntriesEveryPeriod) {
  const auto clock = std::make_shared<core::ManualClock>();
  boost::asio::io_context io;
  auto handle = make_directive_cache_handle(std::make_unique<DirectiveCache>(clock));
  handle->cache->insert("short", directive_with_id("d1"), clock->system_now() + seconds(1));
  handle->cache->insert("long", directive_with_id("d2"), clock->system_now() + seconds(90));
  spawn_directive_cache_purge(handle, io.get_executor(), clock, kDirectivePurgePeriod);
  core::run_until_idle(io);
  EXPECT_EQ(handle->cache->len(), 2u);  // the first purge, at once, found nothing expired

  clock->advance(seconds(2));
  {
    // A reader holds the lock: the purge waits for it.
    auto reader = core::run_task(io, handle->lock.read());
    clock->advance(kDirectivePurgePeriod - seconds(2));
    core::run_until_idle(io);
    EXPECT_EQ(handle->cache->len(), 2u);
  }
  core::run_until_idle(io);
  EXPECT_EQ(handle->cache->len(), 1u);
  EXPECT_NE(handle->cache->get("long"), nullptr);

  clock->advance(kDirectivePurgePeriod);
  core::run_until_idle(io);
  EXPECT_TRUE(handle->cache->is_empty());
  clock->drop_sleepers();
  core::run_until_idle(io);
}

// Keys of one length, so that equal directives under them have equal estimates.
std::string key_of(int n) { return fmt::format("{:064X}", n); }

// Which of the keys the cache still returns.
std::vector<std::string> present(const DirectiveCache& cache,
                                 const std::vector<std::string>& keys) {
  std::vector<std::string> found;
  for (const auto& key : keys) {
    if (cache.get(key) != nullptr) found.push_back(key);
  }
  return found;
}

// The entry bound evicts the entry used least recently: an insertion and a returned lookup count
// as uses, a lookup of an expired entry does not.
TEST(DirectiveCache, AtItsEntryBoundEvictsTheLeastRecentlyUsedEntry) {
  struct Case {
    std::string name;
    // Steps on a cache of three entries: "+K" inserts K, "?K" looks K up, "!K" inserts K with an
    // expiry in the past.
    std::vector<std::string> steps;
    std::vector<std::string> remaining;
  };
  const std::vector<Case> cases = {
      {"insertion order alone", {"+A", "+B", "+C", "+D"}, {"B", "C", "D"}},
      {"a read entry survives", {"+A", "+B", "+C", "?A", "+D"}, {"A", "C", "D"}},
      {"read after a later insertion", {"+A", "+B", "?A", "+C", "?B", "+D", "+E"}, {"B", "D", "E"}},
      {"the oldest use goes first", {"+A", "+B", "+C", "?B", "+D", "?C", "+E"}, {"C", "D", "E"}},
      {"replacing is a use", {"+A", "+B", "+C", "+A", "+D"}, {"A", "C", "D"}},
      {"an expired entry's lookup is no use", {"!A", "+B", "+C", "?A", "+D"}, {"B", "C", "D"}},
  };
  // A lookup reads the map, or goes through the thread's kept hits twice (the second time from
  // the kept hit alone, when the cache has not changed): the same use either way.
  for (const bool through_kept_hits : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (through_kept_hits ? " (kept hits)" : ""));
      const auto clock = std::make_shared<core::ManualClock>();
      auto handle = make_directive_cache_handle(std::make_unique<DirectiveCache>(
          clock, types::TtlCacheBounds{3, std::numeric_limits<std::size_t>::max()}));
      auto& cache = static_cast<DirectiveCache&>(*handle->cache);
      for (const auto& step : c.steps) {
        const std::string key = step.substr(1);
        if (step[0] == '?' && through_kept_hits) {
          (void)handle->try_get_shared(key);
          (void)handle->try_get_shared(key);
        } else if (step[0] == '?') {
          (void)cache.get(key);
        } else {
          cache.insert(key, directive_with_id(key),
                       clock->system_now() + (step[0] == '!' ? seconds(-1) : seconds(60)));
        }
      }
      EXPECT_EQ(cache.len(), 3u);
      EXPECT_EQ(present(cache, {"A", "B", "C", "D", "E"}), c.remaining);
    }
  }
}

TEST(DirectiveCache, HoldsAtMostItsStatedNumberOfEntries) {
  const auto clock = std::make_shared<core::ManualClock>();
  DirectiveCache cache(clock);
  const auto directive = directive_with_id("d");
  for (int i = 0; i <= static_cast<int>(kDirectiveCacheMaxEntries); ++i) {
    cache.insert(key_of(i), directive, clock->system_now() + seconds(3600));
  }
  EXPECT_EQ(cache.len(), kDirectiveCacheMaxEntries);
  EXPECT_EQ(cache.get(key_of(0)), nullptr);
  EXPECT_NE(cache.get(key_of(1)), nullptr);
  EXPECT_LE(cache.bytes(), kDirectiveCacheMaxBytes);
}

// A directive that holds more keeps more alive: its estimate grows with what it holds.
directive::AgentProxyDirective directive_holding(std::size_t value_bytes) {
  auto directive = directive_with_id("d");
  directive.server_workload.filters.emplace();
  types::AgentProxyDirectiveFiltersInjectHTTP filters;
  filters.header_filters.push_back({"Authorization", std::string(value_bytes, 'v')});
  directive.server_workload.filters->inject.record = std::move(filters);
  return directive;
}

TEST(DirectiveCache, EstimatesAnEntryByWhatItHolds) {
  const auto small = estimated_entry_bytes(key_of(0), directive_holding(0));
  const auto large = estimated_entry_bytes(key_of(0), directive_holding(10'000));
  EXPECT_GE(small, sizeof(directive::AgentProxyDirective) + 64);
  EXPECT_GE(large, small + 10'000);
  EXPECT_LE(large, small + 10'100);
  // The same directive under the same key is the same figure.
  EXPECT_EQ(estimated_entry_bytes(key_of(0), directive_holding(10'000)), large);
  EXPECT_EQ(estimated_entry_bytes(key_of(1), directive_holding(10'000)), large);
}

TEST(DirectiveCache, AtItsByteBoundEvictsLeastRecentlyUsedEntriesUntilTheNewOneFits) {
  const auto clock = std::make_shared<core::ManualClock>();
  const auto small = estimated_entry_bytes(key_of(0), directive_holding(0));
  const auto twice = estimated_entry_bytes(key_of(0), directive_holding(small));
  ASSERT_GT(twice, 2 * small);
  // Room for four small entries.
  const std::size_t bound = 4 * small + small / 2;
  DirectiveCache cache(clock, {std::numeric_limits<std::size_t>::max(), bound});
  const auto expiry = clock->system_now() + seconds(60);
  for (int i = 0; i < 4; ++i) cache.insert(key_of(i), directive_holding(0), expiry);
  EXPECT_EQ(cache.bytes(), 4 * small);
  (void)cache.get(key_of(0));

  // Twice the size of a small one and more: the two least recently used make room.
  cache.insert(key_of(4), directive_holding(small), expiry);
  EXPECT_EQ(present(cache, {key_of(0), key_of(1), key_of(2), key_of(3), key_of(4)}),
            (std::vector<std::string>{key_of(0), key_of(3), key_of(4)}));
  EXPECT_EQ(cache.bytes(), 2 * small + twice);

  // One larger than the whole bound is not kept, and takes the others with it.
  cache.insert(key_of(5), directive_holding(bound), expiry);
  EXPECT_TRUE(cache.is_empty());
  EXPECT_EQ(cache.bytes(), 0u);
}

// Reaching a bound is worth one WARN a second per bound, with the count of entries evicted since
// the last one; never a key or a directive.
TEST(DirectiveCache, WarnsAtMostOnceASecondPerBoundWithTheEntriesEvicted) {
  const auto clock = std::make_shared<core::ManualClock>();
  const auto small = estimated_entry_bytes(key_of(0), directive_holding(0));
  DirectiveCache cache(clock, {2, 3 * small});
  LogCapture logs;
  int next = 0;
  const auto insert = [&](std::size_t value_bytes) {
    cache.insert(key_of(next++), directive_holding(value_bytes),
                 clock->system_now() + seconds(3600));
  };
  const auto warnings = [&] {
    std::vector<std::string> lines;
    for (const auto& record : logs.records_for(kTarget)) {
      EXPECT_EQ(record.level, Level::Warn) << record.message;
      EXPECT_EQ(record.message.find(std::string(60, '0')), std::string::npos) << "a key";
      EXPECT_EQ(record.message.find("vvvv"), std::string::npos) << "a directive's value";
      lines.push_back(record.message);
    }
    return lines;
  };
  const std::string entries_line =
      "The directive cache is at its bound of 2 entries: {} least recently used entries evicted "
      "since the last such warning";
  const std::string bytes_line = fmt::format(
      "The directive cache is at its bound of {} estimated bytes: {{}} least "
      "recently used entries evicted since the last such warning",
      3 * small);

  insert(0);
  insert(0);
  EXPECT_TRUE(warnings().empty());
  insert(0);  // the first eviction is reported at once
  EXPECT_EQ(warnings(), (std::vector<std::string>{fmt::format(fmt::runtime(entries_line), 1)}));
  logs.clear();

  for (int i = 0; i < 4; ++i) insert(0);
  clock->advance(seconds(1) - std::chrono::nanoseconds(1));
  insert(0);
  EXPECT_TRUE(warnings().empty());
  clock->advance(std::chrono::nanoseconds(1));
  insert(0);
  EXPECT_EQ(warnings(), (std::vector<std::string>{fmt::format(fmt::runtime(entries_line), 6)}));
  logs.clear();

  // The byte bound has a line of its own. An entry of about two small ones takes one entry out
  // for the entry bound (reported within the second: no line) and one for the byte bound.
  clock->advance(std::chrono::milliseconds(500));
  insert(small);
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{fmt::format(fmt::runtime(bytes_line), 1)}));
  logs.clear();
  clock->advance(std::chrono::milliseconds(500));
  insert(0);  // the large one goes for the byte bound, within its second
  EXPECT_EQ(cache.len(), 1u);
  insert(0);
  EXPECT_TRUE(warnings().empty());
  insert(0);  // a second after the entry bound's last line
  EXPECT_EQ(warnings(), (std::vector<std::string>{fmt::format(fmt::runtime(entries_line), 2)}));
}

// Expiry works as before in a bounded cache: expired entries are not returned, the purge takes
// them and their bytes out, and the eviction order forgets them.
TEST(DirectiveCache, PurgedEntriesLeaveTheBoundsAndTheEvictionOrder) {
  const auto clock = std::make_shared<core::ManualClock>();
  DirectiveCache cache(clock, {3, std::numeric_limits<std::size_t>::max()});
  const auto now = clock->system_now();
  cache.insert("short", directive_with_id("s"), now + seconds(1));
  cache.insert("A", directive_with_id("a"), now + seconds(60));
  cache.insert("B", directive_with_id("b"), now + seconds(60));
  const auto three = cache.bytes();
  clock->advance(seconds(1));
  EXPECT_EQ(cache.get("short"), nullptr);
  cache.purge_expired();
  EXPECT_EQ(cache.len(), 2u);
  EXPECT_EQ(cache.bytes(), three - estimated_entry_bytes("short", directive_with_id("s")));

  (void)cache.get("A");
  cache.insert("C", directive_with_id("c"), now + seconds(60));
  EXPECT_EQ(cache.len(), 3u);  // room left by the purge
  cache.insert("D", directive_with_id("d"), now + seconds(60));
  EXPECT_EQ(present(cache, {"A", "B", "C", "D"}), (std::vector<std::string>{"A", "C", "D"}));
  clock->advance(seconds(59));
  cache.purge_expired();
  EXPECT_TRUE(cache.is_empty());
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(DisabledDirectiveCache, HoldsNothing) {
  DisabledDirectiveCache cache;
  cache.insert("K", directive_with_id("d1"), core::Clock::SystemTime::max());
  EXPECT_EQ(cache.get("K"), nullptr);
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_TRUE(cache.is_empty());
  cache.purge_expired();
}

std::string kept_id(LockedDirectiveCache& cache, const std::string& key) {
  const auto found = cache.try_get_shared(key);
  return found ? found->id : "none";
}

// What a request holds of a kept hit is its worker's own reference: a warm hit leaves the
// directive's shared count alone, and the directive stays what the request was given while its
// entry is replaced and purged, while the thread's note is taken over by other keys, and after
// the thread that made the reference has ended.
TEST(LockedDirectiveCache, AKeptHitOutlivesItsNoteItsEntryAndItsThread) {
  const auto clock = std::make_shared<core::ManualClock>();
  auto handle = make_directive_cache_handle(std::make_unique<DirectiveCache>(clock));
  auto& cache = *handle->cache;
  cache.insert("K", directive_with_id("d1"), clock->system_now() + seconds(10));
  const DirectiveRef first = handle->try_get_shared("K");
  ASSERT_TRUE(first);
  const long shared_count = cache.get_shared("K").use_count();
  std::vector<DirectiveRef> warm;
  for (int i = 0; i < 100; ++i) warm.push_back(handle->try_get_shared("K"));
  EXPECT_EQ(cache.get_shared("K").use_count(), shared_count)
      << "warm hits counted on the directive's shared count";
  for (const auto& ref : warm) EXPECT_EQ(ref.get(), first.get());

  cache.insert("K", directive_with_id("d2"), clock->system_now() + seconds(10));
  const DirectiveRef second = handle->try_get_shared("K");
  ASSERT_TRUE(second);
  warm.clear();
  clock->advance(seconds(10));
  cache.purge_expired();
  EXPECT_TRUE(cache.is_empty());
  // Enough keys that every note of this thread is taken over.
  for (int i = 0; i < 256; ++i) {
    cache.insert(key_of(i), directive_with_id(key_of(i)), clock->system_now() + seconds(10));
    for (int look = 0; look < 2; ++look)
      EXPECT_EQ(handle->try_get_shared(key_of(i))->id, key_of(i));
  }
  EXPECT_EQ(first->id, "d1");
  EXPECT_EQ(second->id, "d2");

  DirectiveRef from_ended;
  std::thread([&] {
    const DirectiveRef noted = handle->try_get_shared(key_of(7));
    from_ended = handle->try_get_shared(key_of(7));
  }).join();
  cache.insert(key_of(7), directive_with_id("replaced"), clock->system_now() + seconds(10));
  const DirectiveRef copy = from_ended;
  from_ended.reset();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->id, key_of(7));
  EXPECT_EQ(handle->try_get_shared(key_of(7))->id, "replaced");
}

// A warm lookup answers from the thread's kept hit, without the lock, while the cache has not
// changed and the entry has not expired; after any change it reads the cache again.
TEST(LockedDirectiveCache, KeptHitsAnswerUntilTheCacheChangesOrTheEntryExpires) {
  const auto clock = std::make_shared<core::ManualClock>();
  boost::asio::io_context io;
  auto handle = make_directive_cache_handle(std::make_unique<DirectiveCache>(clock));
  auto& cache = *handle->cache;
  EXPECT_EQ(kept_id(*handle, "K"), "none");
  cache.insert("K", directive_with_id("d1"), clock->system_now() + seconds(10));
  EXPECT_EQ(kept_id(*handle, "K"), "d1");
  {
    // A writer holds the lock: the kept hit still answers, a key not kept waits for its turn.
    auto writer = core::run_task(io, handle->lock.write());
    EXPECT_EQ(kept_id(*handle, "K"), "d1");
    cache.insert("K", directive_with_id("d2"), clock->system_now() + seconds(10));
    EXPECT_EQ(kept_id(*handle, "K"), "none");
  }
  core::run_until_idle(io);
  EXPECT_EQ(kept_id(*handle, "K"), "d2");
  clock->advance(seconds(10));
  EXPECT_EQ(kept_id(*handle, "K"), "none");
  clock->set_system(clock->system_now() - seconds(1));
  EXPECT_EQ(kept_id(*handle, "K"), "d2");
  clock->advance(seconds(1));
  cache.purge_expired();
  clock->set_system(clock->system_now() - seconds(60));  // gone, not merely expired
  EXPECT_EQ(kept_id(*handle, "K"), "none");

  // A disabled cache keeps nothing, and a hit of another cache never answers for it.
  auto disabled = make_directive_cache_handle(std::make_unique<DisabledDirectiveCache>());
  cache.insert("K", directive_with_id("d3"), clock->system_now() + seconds(10));
  EXPECT_EQ(kept_id(*handle, "K"), "d3");
  disabled->cache->insert("K", directive_with_id("d3"), clock->system_now() + seconds(10));
  EXPECT_EQ(kept_id(*disabled, "K"), "none");
}

// Readers on several threads while a writer replaces and purges entries under the write lock:
// every answer is the directive stored under the key asked, never one older than a reader saw
// before, and once the writer is done every reader sees the last ones.
TEST(LockedDirectiveCache, ReadersFollowAWriterAcrossThreads) {
  constexpr int kKeys = 8;
  constexpr int kReaders = 4;
  constexpr int kWrites = 3000;
  const auto clock = std::make_shared<core::ManualClock>();
  auto handle = make_directive_cache_handle(std::make_unique<DirectiveCache>(
      clock, types::TtlCacheBounds{kKeys + 1, std::numeric_limits<std::size_t>::max()}));
  // The id of a directive is "<key>/<version>".
  const auto parse = [](const std::string& id) {
    const auto slash = id.find('/');
    return std::pair{id.substr(0, slash), std::stoi(id.substr(slash + 1))};
  };
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::array<int, kKeys> seen;
      seen.fill(-1);
      while (writing.load()) {
        for (int key = 0; key < kKeys; ++key) {
          const auto found = handle->try_get_shared(key_of(key));
          if (!found) continue;
          const auto [found_key, version] = parse(found->id);
          if (found_key != key_of(key) || version < seen[key]) ++failures;
          seen[key] = version;
        }
      }
      for (int key = 0; key < kKeys; ++key) {
        DirectiveRef found;
        // Null also while the lock is not granted at once: the last values are all there.
        while (!(found = handle->try_get_shared(key_of(key)))) std::this_thread::yield();
        if (parse(found->id).second != kWrites - kKeys + key) ++failures;
      }
    });
  }

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int version = 0; version < kWrites; ++version) {
          const int key = version % kKeys;
          const auto guard = co_await handle->lock.write();
          handle->cache->insert(key_of(key),
                                directive_with_id(key_of(key) + "/" + std::to_string(version)),
                                clock->system_now() + seconds(3600));
          if (version % 16 == 0) {
            // A change no reader asks about: an entry expired at its insertion, purged.
            handle->cache->insert(key_of(kKeys), directive_with_id("x/0"), clock->system_now());
            handle->cache->purge_expired();
          }
        }
      },
      [&](std::exception_ptr) { work.reset(); });
  io.run();
  writing.store(false);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(NewDirectiveCache, SharesTheEnabledCacheAndGivesEachDisabledOneItsOwn) {
  const auto enabled = new_directive_cache(false);
  EXPECT_EQ(new_directive_cache(false), enabled);
  EXPECT_NE(dynamic_cast<DirectiveCache*>(enabled->cache.get()), nullptr);

  const auto disabled = new_directive_cache(true);
  EXPECT_NE(disabled, enabled);
  EXPECT_NE(new_directive_cache(true), disabled);
  EXPECT_NE(dynamic_cast<DisabledDirectiveCache*>(disabled->cache.get()), nullptr);
}

// The documents of the assessments below, as the assessment library writes them.
constexpr std::string_view kAgentJson =
    R"({"agent_proxy_version":"1.24.3276","aws":null,"azure":null,"k8s":null,)"
    R"("os":{"environment":{}},"kestroCusp":{"kerberos":null},"github":null,"gitlab":null,)"
    R"("gcp":null,"terraform":null,"oidc":null,"version":"1.0.0"})";
constexpr std::string_view kWorkloadJson = R"({"aws":null,"azure":null,"k8s":null,"host":null})";

directive::DirectiveRequest request_from(std::string_view source_ip, std::uint16_t source_port) {
  return directive::DirectiveRequest({boost::asio::ip::make_address(source_ip), source_port},
                                     "api.example.com", 443, "TCP", 8000);
}

TEST(DirectiveCacheKey, IsTheUpperCaseSha256OfRequestAgentAndWorkload) {
  assessment::Assessments with_workload;
  with_workload.workload_assessment.emplace();
  const assessment::Assessments without_workload;
  // The key covers these bytes; the test pins them so that a change shows here first.
  ASSERT_EQ(with_workload.agent_assessment_json(), kAgentJson);
  ASSERT_EQ(with_workload.workload_assessment_json(), kWorkloadJson);
  ASSERT_EQ(without_workload.workload_assessment_json(), "");

  struct Case {
    std::string name;
    directive::DirectiveRequest request;
    const assessment::Assessments* assessments;
    // The digest of the joined text, computed apart with `printf '%s' "$TEXT" | openssl dgst
    // -sha256` over request JSON (source port 0) ":" kAgentJson ":" kWorkloadJson.
    std::string key;
  };
  const std::vector<Case> cases = {
      {"with workload", request_from("10.0.0.5", 50000), &with_workload,
       "F6CD31B35B9E966FBA281092E5C0D54A2E5CDFDC812675C2A004CCD6759DE181"},
      // The source port plays no part.
      {"other source port", request_from("10.0.0.5", 1), &with_workload,
       "F6CD31B35B9E966FBA281092E5C0D54A2E5CDFDC812675C2A004CCD6759DE181"},
      {"other source ip", request_from("10.0.0.6", 50000), &with_workload,
       "2387A390D98CC7FD571D168B65C7E17147EDDA389CA40F22ECE0B6D7BFBE42EC"},
      // The workload part is empty: the joined text ends with ":".
      {"without workload", request_from("10.0.0.5", 50000), &without_workload,
       "FD37370E2A1A700F233046BB1B45574D0789D132268BFE3C0538D30F6068D9A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(directive_cache_key(c.request, *c.assessments), c.key);
  }
}

// The key as it was first defined: the documents written anew and the joined text hashed at once.
std::string key_written_out(const directive::DirectiveRequest& request,
                            const assessment::Assessments& assessments) {
  const std::string joined =
      directive::directive_request_to_json(directive::directive_cache_request(request)) + ":" +
      assessments.agent_assessment_json() + ":" + assessments.workload_assessment_json();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(joined.data(), joined.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02X}", digest[i]);
  return hex;
}

// Keys of records that follow one another, equal ones among them (also equal but written
// differently), each against the key written out in full.
TEST(DirectiveCacheKey, OfSuccessiveRecordsEqualsTheKeyWrittenOutInFull) {
  assessment::Assessments bare;
  assessment::Assessments with_env = bare;
  with_env.agent_assessment.os.environment = {{"CLIENT_WORKLOAD_ID", "w\"x\""}};
  assessment::Assessments with_workload = with_env;
  with_workload.workload_assessment = assessment::WorkloadAssessment{};
  with_workload.workload_assessment->host = assessment::HostAssessment{};
  with_workload.workload_assessment->host->hostname = "h";
  assessment::Assessments k8s_integer = with_workload;
  k8s_integer.agent_assessment.k8s = nlohmann::json{{"replicas", 1}};
  assessment::Assessments k8s_float = with_workload;
  k8s_float.agent_assessment.k8s = nlohmann::json{{"replicas", 1.0}};
  ASSERT_EQ(k8s_integer, k8s_float);

  const assessment::Assessments* order[] = {&bare,          &bare,          &with_env,
                                            &with_workload, &with_workload, &k8s_integer,
                                            &k8s_float,     &k8s_integer,   &bare};
  const auto request = request_from("10.0.0.5", 50000);
  const auto other_request = request_from("192.168.1.9", 1);
  for (std::size_t i = 0; i < std::size(order); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(directive_cache_key(request, *order[i]), key_written_out(request, *order[i]));
    EXPECT_EQ(directive_cache_key(other_request, *order[i]),
              key_written_out(other_request, *order[i]));
  }
  EXPECT_NE(directive_cache_key(request, k8s_integer), directive_cache_key(request, k8s_float));
}

TEST(DirectiveCacheKey, LogsTheRequestTheRedactedAssessmentsAndTheKey) {
  assessment::Assessments assessments;
  assessments.agent_assessment.gitlab =
      assessment::OidcTokenWorkloadAssessment{"sentinel-token-value"};
  const auto request = request_from("10.0.0.5", 50000);
  const LogCapture logs;

  const std::string key = directive_cache_key(request, assessments);

  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(logs.records_for(kTarget),
            (std::vector<CapturedRecord>{
                {Level::Debug, std::string(kTarget),
                 R"(Hashed {"network":{"proxyPort":8000,"sourceIP":"10.0.0.5","sourcePort":0,)"
                 R"("targetHost":"api.example.com","targetPort":443,"transportProtocol":"TCP"},)"
                 R"("version":"1.0.0"}:)" +
                     assessment::redacted_log_form(assessments) + " using SHA256 => " + key}}));
  EXPECT_EQ(logs.records_for(kTarget).front().message.find("sentinel-token-value"),
            std::string::npos);
}

TEST(ConnectionDirectiveKey, IsKeptWhileTheRequestAndAssessmentsStayTheSame) {
  assessment::Assessments assessments;
  assessments.workload_assessment.emplace();
  const auto request = request_from("10.0.0.5", 50000);
  ConnectionDirectiveKey kept;
  EXPECT_EQ(directive_cache_key(request, assessments, kept),
            directive_cache_key(request, assessments));

  // A kept key is answered without being made again: a marked one comes back as long as the
  // inputs are the same (the source port is no input of the key).
  kept.key = "kept";
  EXPECT_EQ(directive_cache_key(request, assessments, kept), "kept");
  EXPECT_EQ(directive_cache_key(request_from("10.0.0.5", 50001), assessments, kept), "kept");

  auto other_assessments = assessments;
  other_assessments.workload_assessment.reset();
  auto other_host = request;
  other_host.connection_info.target_host = "other.example.com";
  struct Case {
    std::string name;
    directive::DirectiveRequest request;
    const assessment::Assessments* assessments;
  };
  const std::vector<Case> cases = {
      {"another host", other_host, &assessments},
      {"another client", request_from("10.0.0.6", 50000), &assessments},
      {"other assessments", request, &other_assessments},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kept.key = "kept";
    EXPECT_EQ(directive_cache_key(c.request, *c.assessments, kept),
              directive_cache_key(c.request, *c.assessments));
    // And the new inputs are kept in their turn.
    kept.key = "kept again";
    EXPECT_EQ(directive_cache_key(c.request, *c.assessments, kept), "kept again");
  }
}

}  // namespace
}  // namespace kestro::proxy::cache
