#include "kestro/core/watch.hpp"

namespace kestro::core::detail {

std::uint64_t WatchCore::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void WatchCore::notify() {
  std::vector<Waker> waiters;
  {
    std::lock_guard lock(mutex_);
    ++version_;
    waiters.swap(waiters_);
  }
  for (auto& waker : waiters) wake(std::move(waker));
}

asio::awaitable<void> WatchCore::wait_newer(std::uint64_t& seen) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (version_ != seen) {
        seen = version_;
        co_return;
      }
    }
    co_await suspend_cancellable([this, &seen](Waker waker) {
      std::unique_lock lock(mutex_);
      if (version_ != seen) {
        lock.unlock();
        wake(std::move(waker));
        return;
      }
      waiters_.push_back(std::move(waker));
    });
  }
}

}  // namespace kestro::core::detail
