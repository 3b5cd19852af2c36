#pragma once

// The interface of a directive cache: directives by the key of the connection they govern, each
// valid until a wall-clock instant. An implementation is not synchronised; its holder guards it
// with the shared handle's lock (read side for get, len and is_empty; write side for insert and
// purge_expired).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kestro/directive/directive.hpp"
#include "kestro/proxy/cache/directive_plan.hpp"

namespace kestro::proxy::cache {

// A directive as a request holds it: read-only, and alive for as long as any copy of the
// reference is. Made from a shared pointer, a copy costs that pointer's count, one cache line
// that every worker reading the same directive writes. Made by kept() for one worker's note of a
// cache hit, a copy costs a count of that note's own, on a line of its own, which in practice only
// that worker writes (a connection stays on its worker). The count is atomic all the same, so a
// reference may still be copied or released on any thread. The worker's note is one of the
// copies: replacing it while requests still read its directive keeps the directive alive for them.
// A reference carries the directive's plan (see plan_of), found once when it is made from the
// shared pointer and copied with it.
class DirectiveRef {
 public:
  using Directive = directive::AgentProxyDirective;

  DirectiveRef() = default;
  DirectiveRef(std::nullptr_t) {}                        // NOLINT(google-explicit-constructor)
  DirectiveRef(std::shared_ptr<const Directive> shared)  // NOLINT(google-explicit-constructor)
      : directive_(shared.get()), plan_(plan_of(shared)), shared_(std::move(shared)) {}

  // A reference to `shared`'s directive counted on a record of its own (see above).
  static DirectiveRef kept(std::shared_ptr<const Directive> shared) {
    DirectiveRef ref;
    if (shared) {
      ref.directive_ = shared.get();
      ref.plan_ = plan_of(shared);
      ref.kept_ = new Kept(std::move(shared));
    }
    return ref;
  }

  DirectiveRef(const DirectiveRef& other)
      : directive_(other.directive_),
        plan_(other.plan_),
        shared_(other.shared_),
        kept_(other.kept_) {
    if (kept_ != nullptr) kept_->uses.fetch_add(1, std::memory_order_relaxed);
  }
  DirectiveRef(DirectiveRef&& other) noexcept
      : directive_(std::exchange(other.directive_, nullptr)),
        plan_(std::exchange(other.plan_, nullptr)),
        shared_(std::move(other.shared_)),
        kept_(std::exchange(other.kept_, nullptr)) {}
  DirectiveRef& operator=(DirectiveRef other) noexcept {
    std::swap(directive_, other.directive_);
    std::swap(plan_, other.plan_);
    std::swap(shared_, other.shared_);
    std::swap(kept_, other.kept_);
    return *this;
  }
  ~DirectiveRef() { release(); }

  const Directive* get() const { return directive_; }
  // The directive's plan; null without a directive and for one made without a plan.
  const DirectivePlan* plan() const { return plan_; }
  explicit operator bool() const { return directive_ != nullptr; }
  const Directive& operator*() const { return *directive_; }
  const Directive* operator->() const { return directive_; }
  void reset() {
    release();
    directive_ = nullptr;
    plan_ = nullptr;
    shared_.reset();
  }

  friend bool operator==(const DirectiveRef& a, std::nullptr_t) { return a.directive_ == nullptr; }

 private:
  // Aligned so that no other object's writes share the count's line.
  struct alignas(64) Kept {
    explicit Kept(std::shared_ptr<const Directive> owner) : owner(std::move(owner)) {}
    std::shared_ptr<const Directive> owner;
    std::atomic<std::size_t> uses{1};
  };
  void release() {
    // The last release sees every earlier one's reads of the directive done.
    if (kept_ != nullptr && kept_->uses.fetch_sub(1, std::memory_order_acq_rel) == 1) delete kept_;
    kept_ = nullptr;
  }

  const Directive* directive_ = nullptr;
  const DirectivePlan* plan_ = nullptr;
  std::shared_ptr<const Directive> shared_;
  Kept* kept_ = nullptr;
};

class DirectiveCaching {
 public:
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~DirectiveCaching() = default;

  // Stores `directive` under `key` until `expires_at`, replacing an entry with the same key.
  virtual void insert(std::string key, directive::AgentProxyDirective directive,
                      SystemTime expires_at) = 0;
  // The directive stored under exactly `key` while now is before its expiry, else null. The
  // pointer is valid while the caller holds the lock; nothing is removed.
  virtual const directive::AgentProxyDirective* get(const std::string& key) const = 0;
  // The same directive, shared: it stays valid, read-only, after the lock is released and after
  // the entry is replaced or purged.
  virtual std::shared_ptr<const directive::AgentProxyDirective> get_shared(
      const std::string& key) const = 0;
  // get_shared with the entry's expiry, stored in `expires_at` on a hit.
  virtual std::shared_ptr<const directive::AgentProxyDirective> get_shared_until(
      const std::string& key, SystemTime& expires_at) const {
    auto found = get_shared(key);
    if (found) expires_at = SystemTime::max();
    return found;
  }
  // Moves on with every change of the entries, and is read without the lock: a hit that
  // get_shared_until gave at generation g is what get_shared would give for as long as the
  // generation is still g and unexpired(its expiry) holds. 0 when hits must not be kept.
  virtual std::uint64_t generation() const { return 0; }
  // Whether now is before `expires_at`, as get asks of an entry.
  virtual bool unexpired(SystemTime expires_at) const {
    return std::chrono::system_clock::now() < expires_at;
  }
  // Stored entries, expired ones included.
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const = 0;
  // Removes every entry whose expiry is not later than now.
  virtual void purge_expired() = 0;
};

}  // namespace kestro::proxy::cache
