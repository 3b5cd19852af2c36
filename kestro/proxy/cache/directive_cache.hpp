#pragma once

// The process-wide directive cache and its key (log target kestro_proxy::cache::directive_cache).
// The cache maps the key of a directive request and the client's assessments to the directive
// the control plane issued for them, for the lifetime it announced, within a bound on its entries
// and on their estimated bytes: a client that names a new host with every request would otherwise
// grow it for as long as the directives live.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/assessment/documents.hpp"
#include "kestro/core/async_rw_lock.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/directive/directive_request.hpp"
#include "kestro/proxy/cache/directive_caching.hpp"
#include "kestro/types/ttl_cache_with_purging.hpp"

namespace kestro::proxy::cache {

// One entry: the directive, its expiry and the time of its insertion, both wall-clock times.
using CachedDirective =
    types::TtlCache<std::string, std::shared_ptr<const directive::AgentProxyDirective>>::Entry;

// The enabled cache's bounds. A host's workloads reach a few hundred services at most, so ten
// thousand entries is far above what normal use keeps alive, and with a small directive (one
// inject filter: an entry of about 2.1 KiB, its plan included) they hold some 21 MiB. 64 MiB caps
// what large directives (many filters, credential functions, collect requests) would otherwise
// make of ten thousand entries; it leaves over 6 KiB per entry, so unless directives are large
// the entry bound is reached first.
inline constexpr std::size_t kDirectiveCacheMaxEntries = 10'000;
inline constexpr std::size_t kDirectiveCacheMaxBytes = std::size_t{64} * 1024 * 1024;

// What an entry keeps alive, estimated once at its insertion: the key, the directive's object
// and every heap block its texts, lists and maps own (each at the allocator's block size), and a
// fixed share for the map, the eviction order and the directive's shared holder. Deterministic:
// equal directives under keys of one length give one figure.
std::size_t estimated_entry_bytes(std::string_view key,
                                  const directive::AgentProxyDirective& directive);

// The enabled cache: a hash map with a randomly seeded hash, bounded by entries and estimated
// bytes, evicting the least recently used entry (see types::TtlCache). Reaching a bound is logged
// at WARN at most once a second per bound, with the number of entries evicted since the last such
// line; never a key or a directive, which can hold secrets.
class DirectiveCache final : public DirectiveCaching {
 public:
  explicit DirectiveCache(std::shared_ptr<core::Clock> clock = core::system_clock(),
                          types::TtlCacheBounds bounds = {kDirectiveCacheMaxEntries,
                                                          kDirectiveCacheMaxBytes});

  void insert(std::string key, directive::AgentProxyDirective directive,
              SystemTime expires_at) override;
  const directive::AgentProxyDirective* get(const std::string& key) const override {
    const auto* found = entries_.get(key);
    return found != nullptr ? found->get() : nullptr;
  }
  std::shared_ptr<const directive::AgentProxyDirective> get_shared(
      const std::string& key) const override {
    const auto* found = entries_.get(key);
    return found != nullptr ? *found : nullptr;
  }
  std::shared_ptr<const directive::AgentProxyDirective> get_shared_until(
      const std::string& key, SystemTime& expires_at) const override {
    const auto* found = entries_.get_entry(key);
    if (found == nullptr) return nullptr;
    expires_at = found->expires_at;
    return found->value;
  }
  std::uint64_t generation() const override { return entries_.generation(); }
  bool unexpired(SystemTime expires_at) const override { return entries_.unexpired(expires_at); }
  std::size_t len() const override { return entries_.len(); }
  bool is_empty() const override { return entries_.is_empty(); }
  void purge_expired() override { entries_.purge_expired(); }

  // The sum of the stored entries' estimates.
  std::size_t bytes() const { return entries_.bytes(); }

 private:
  // Evictions by one bound since its last warning, and when that was written.
  struct EvictionReport {
    std::size_t evicted = 0;
    std::optional<core::Clock::SteadyTime> reported_at;
  };
  void report(EvictionReport& report, std::size_t evicted, std::string_view bound,
              std::size_t limit);

  std::shared_ptr<core::Clock> clock_;
  // Shared with the requests that read them: a hit costs a reference, not a copy.
  types::TtlCache<std::string, std::shared_ptr<const directive::AgentProxyDirective>> entries_;
  EvictionReport over_entries_;
  EvictionReport over_bytes_;
};

// The cache when caching is disabled: holds nothing, finds nothing.
class DisabledDirectiveCache final : public DirectiveCaching {
 public:
  void insert(std::string, directive::AgentProxyDirective, SystemTime) override {}
  const directive::AgentProxyDirective* get(const std::string&) const override { return nullptr; }
  std::shared_ptr<const directive::AgentProxyDirective> get_shared(
      const std::string&) const override {
    return nullptr;
  }
  std::size_t len() const override { return 0; }
  bool is_empty() const override { return true; }
  void purge_expired() override {}
};

// A cache behind its asynchronous reader-writer lock. Lookups hold the read side, insertions the
// write side, each only for one map operation and the copy around it: never across assessment
// gathering or a control-plane call.
struct LockedDirectiveCache {
  explicit LockedDirectiveCache(std::unique_ptr<DirectiveCaching> cache)
      : cache(std::move(cache)) {}

  // What get_shared gives for `key` under the read lock, as a plain call: without the lock when
  // this thread read the same entry before and the cache has not changed since (see
  // DirectiveCaching::generation), else under the read lock when that is granted at once. Null on
  // a miss and when the lock was not granted: the waiting way (read()) tells them apart. A hit is
  // this thread's own reference (DirectiveRef::kept): a warm lookup writes nothing that another
  // worker reads or writes.
  // With `expires_at`, a hit's expiry is stored there.
  DirectiveRef try_get_shared(const std::string& key,
                              DirectiveCaching::SystemTime* expires_at = nullptr);

  core::AsyncRwLock lock;
  const std::unique_ptr<DirectiveCaching> cache;
};

// The shared cache handle that connections, tunnels and filters hold.
using DirectiveCacheHandle = std::shared_ptr<LockedDirectiveCache>;

// A new handle around `cache`.
DirectiveCacheHandle make_directive_cache_handle(std::unique_ptr<DirectiveCaching> cache);

// How often expired entries leave the process-wide cache: a client that varies its Host header
// would otherwise grow it for ever.
inline constexpr std::chrono::seconds kDirectivePurgePeriod{60};

// Starts the detached task that takes the write lock of `cache` every `period` (the first time at
// once) and purges its expired entries. The task keeps the cache alive.
void spawn_directive_cache_purge(const DirectiveCacheHandle& cache,
                                 const boost::asio::any_io_executor& executor,
                                 std::shared_ptr<core::Clock> clock,
                                 std::chrono::nanoseconds period);

// Disabled: a new DisabledDirectiveCache of its own. Otherwise a new reference to the one
// process-wide DirectiveCache (on the system clock), created empty by the first such call, which
// also starts its purge task on the blocking pool.
DirectiveCacheHandle new_directive_cache(bool disabled);

// new_directive_cache with the current proxy configuration's `disable_directive_cache`.
DirectiveCacheHandle directive_cache_from_config();

// The key of a directive request and the client's assessments: the SHA-256 of the request's JSON
// with source port 0, ":", the agent assessment JSON, ":" and the workload assessment JSON (empty
// without one), as 64 upper-case hexadecimal digits. Successive connections of one client share a
// key; different client addresses never do. Logs the request, the assessments in their redacted
// form and the key at DEBUG: the documents hashed carry bearer secrets.
std::string directive_cache_key(const directive::DirectiveRequest& request,
                                const assessment::Assessments& assessments);

// The directive key of one connection's last request. A keep-alive connection asks for the same
// directive request (its source port aside) with the same assessments request after request, so
// the key is kept beside the inputs it was made from.
struct ConnectionDirectiveKey {
  std::optional<directive::DirectiveRequest> request;
  std::shared_ptr<const assessment::AssessmentTexts> texts;
  std::string key;

  // What the key found last in `cache` without waiting, checked for the kept request, with the
  // cache's generation then and the entry's expiry. While the key stays the same, the cache has
  // not changed (its generation) and the entry has not expired, the connection's next request
  // takes it without looking the key up again. Forgotten with the key.
  struct Found {
    const LockedDirectiveCache* cache = nullptr;
    std::uint64_t generation = 0;
    DirectiveRef directive;
    DirectiveCaching::SystemTime expires_at{};
  };
  Found found;

  // The directive found last under the key in `cache`, when it is still what a lookup would give
  // (see `found`); else null.
  const DirectiveRef* found_in(const LockedDirectiveCache& cache) const;

  // The kept request when it is the one these parts make (DirectiveRequest's constructor), else
  // null: a keep-alive connection's request reads it where it is kept instead of making its own.
  const directive::DirectiveRequest* request_for(const boost::asio::ip::tcp::endpoint& source,
                                                 std::string_view target_host,
                                                 std::uint16_t target_port,
                                                 std::string_view transport_protocol,
                                                 std::uint16_t proxy_port) const;
};

// directive_cache_key, taken from `kept` while the request (its source port aside) and the
// assessments' texts are the ones it was made from; otherwise made and kept there. Logs as
// directive_cache_key does.
const std::string& directive_cache_key(const directive::DirectiveRequest& request,
                                       const assessment::Assessments& assessments,
                                       ConnectionDirectiveKey& kept);

}  // namespace kestro::proxy::cache
