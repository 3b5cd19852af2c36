#pragma once

// A fair reader-writer lock for state held across suspensions: any number of readers or one
// writer, granted in arrival order, so a waiting writer is not starved by a stream of readers.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>

#include "kestro/core/waker.hpp"

namespace kestro::core {

class AsyncRwLock;

class [[nodiscard]] AsyncRwLockGuard {
 public:
  AsyncRwLockGuard() = default;
  AsyncRwLockGuard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
  AsyncRwLockGuard(AsyncRwLockGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
  AsyncRwLockGuard& operator=(AsyncRwLockGuard&& other) noexcept;
  ~AsyncRwLockGuard() { unlock(); }

  bool owns_lock() const { return lock_ != nullptr; }
  void unlock();

 private:
  AsyncRwLock* lock_ = nullptr;
  bool exclusive_ = false;
};

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<AsyncRwLockGuard> read();
  // The read lock when read() would grant it without waiting, else a guard that owns nothing:
  // for a plain call that looks something up and goes the waiting way only when it must.
  AsyncRwLockGuard try_read();
  asio::awaitable<AsyncRwLockGuard> write();

 private:
  friend class AsyncRwLockGuard;
  struct Waiter {
    bool exclusive;
    Waker waker;
  };

  bool can_grant(bool exclusive) const;
  void release(bool exclusive);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace kestro::core
