#include "kestro/core/async_rw_lock.hpp"

#include <vector>

namespace kestro::core {

AsyncRwLockGuard& AsyncRwLockGuard::operator=(AsyncRwLockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void AsyncRwLockGuard::unlock() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(exclusive_);
}

bool AsyncRwLock::can_grant(bool exclusive) const {
  // Anyone already queued goes first: this is what keeps writers from starving.
  if (!waiters_.empty() || writer_) return false;
  return !exclusive || readers_ == 0;
}

asio::awaitable<AsyncRwLockGuard> AsyncRwLock::read() {
  {
    std::lock_guard lock(mutex_);
    if (can_grant(false)) {
      ++readers_;
      co_return AsyncRwLockGuard(this, false);
    }
  }
  co_await suspend([this](Waker waker) {
    std::unique_lock lock(mutex_);
    if (can_grant(false)) {
      ++readers_;
      lock.unlock();
      wake(std::move(waker));
      return;
    }
    waiters_.push_back(Waiter{false, std::move(waker)});
  });
  co_return AsyncRwLockGuard(this, false);
}

AsyncRwLockGuard AsyncRwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (!can_grant(false)) return AsyncRwLockGuard();
  ++readers_;
  return AsyncRwLockGuard(this, false);
}

asio::awaitable<AsyncRwLockGuard> AsyncRwLock::write() {
  {
    std::lock_guard lock(mutex_);
    if (can_grant(true)) {
      writer_ = true;
      co_return AsyncRwLockGuard(this, true);
    }
  }
  co_await suspend([this](Waker waker) {
    std::unique_lock lock(mutex_);
    if (can_grant(true)) {
      writer_ = true;
      lock.unlock();
      wake(std::move(waker));
      return;
    }
    waiters_.push_back(Waiter{true, std::move(waker)});
  });
  co_return AsyncRwLockGuard(this, true);
}

void AsyncRwLock::release(bool exclusive) {
  std::vector<Waker> granted;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // Grant in arrival order: one writer once everyone has left, or the run of readers at the
    // front of the queue.
    while (!waiters_.empty() && !writer_) {
      Waiter& front = waiters_.front();
      if (front.exclusive) {
        if (readers_ != 0) break;
        writer_ = true;
      } else {
        ++readers_;
      }
      granted.push_back(std::move(front.waker));
      waiters_.pop_front();
    }
  }
  for (auto& waker : granted) wake(std::move(waker));
}

}  // namespace kestro::core
