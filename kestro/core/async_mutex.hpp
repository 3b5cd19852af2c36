#pragma once

// A mutex for state that must stay locked across a suspension. Waiters are served first come,
// first served, and a waiting task suspends instead of blocking its thread.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <mutex>

#include "kestro/core/waker.hpp"

namespace kestro::core {

class AsyncMutex;

// Owns the lock until destroyed or `unlock`ed.
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  explicit AsyncMutexGuard(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  ~AsyncMutexGuard() { unlock(); }

  bool owns_lock() const { return mutex_ != nullptr; }
  void unlock();

 private:
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<AsyncMutexGuard> lock();
  // Takes the lock if it is free and nobody is waiting for it.
  AsyncMutexGuard try_lock();

 private:
  friend class AsyncMutexGuard;
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Waker> waiters_;
};

}  // namespace kestro::core
