#pragma once

// The interface of a directive cache: directives by the key of the connection they govern, each
// valid until a wall-clock instant. An implementation is not synchronised; its holder guards it
// with the shared handle's lock (read side for get, len and is_empty; write side for insert and
// purge_expired).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kestro/directive/directive.hpp"

namespace kestro::proxy::cache {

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
