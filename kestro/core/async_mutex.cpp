#include "kestro/core/async_mutex.hpp"

namespace kestro::core {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutexGuard::unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
}

AsyncMutexGuard AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return AsyncMutexGuard();
  locked_ = true;
  return AsyncMutexGuard(this);
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  if (auto guard = try_lock(); guard.owns_lock()) co_return guard;
  co_await suspend([this](Waker waker) {
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      wake(std::move(waker));
      return;
    }
    waiters_.push_back(std::move(waker));
  });
  // Ownership was handed over by unlock() before we were woken.
  co_return AsyncMutexGuard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the oldest waiter so that nobody can barge in ahead of it.
  Waker next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  wake(std::move(next));
}

}  // namespace kestro::core
