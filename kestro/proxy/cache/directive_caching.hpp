#pragma once

// The interface of a directive cache: directives by the key of the connection they govern, each
// valid until a wall-clock instant. An implementation is not synchronised; its holder guards it
// with the shared handle's lock (read side for get, len and is_empty; write side for insert and
// purge_expired).

#include <chrono>
#include <cstddef>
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
  // Stored entries, expired ones included.
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const = 0;
  // Removes every entry whose expiry is not later than now.
  virtual void purge_expired() = 0;
};

}  // namespace kestro::proxy::cache
