#pragma once

// Watch<T>: one current value that many receivers follow. Every publish counts as a change, even
// of an equal value, and wakes every waiting receiver. A new receiver has seen the current value.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kestro/core/waker.hpp"

namespace kestro::core {

namespace detail {
// The version counter and the waiting receivers, shared by every Watch<T>.
class WatchCore {
 public:
  std::uint64_t version() const;
  // Bumps the version and wakes every waiter.
  void notify();
  // Completes once the version is newer than `seen`, then records it in `seen`. Cancellable.
  asio::awaitable<void> wait_newer(std::uint64_t& seen);

 private:
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  std::vector<Waker> waiters_;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : shared_(std::make_shared<Shared>(std::move(initial))) {}

  void publish(T value) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->value = std::move(value);
    }
    shared_->core.notify();
  }

  T get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

 private:
  friend class WatchReceiver<T>;
  struct Shared {
    explicit Shared(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;
    detail::WatchCore core;
  };
  std::shared_ptr<Shared> shared_;
};

template <class T>
class WatchReceiver {
 public:
  // The current value; marks it as seen.
  T get_and_mark_seen() {
    seen_ = shared_->core.version();
    return get();
  }
  T get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  bool has_changed() const { return shared_->core.version() != seen_; }
  // Completes when a value was published after the last one this receiver saw. The receiver must
  // outlive the wait. A cancellation request ends the wait with asio::error::operation_aborted.
  asio::awaitable<void> changed() { return shared_->core.wait_newer(seen_); }

 private:
  friend class Watch<T>;
  using Shared = typename Watch<T>::Shared;
  explicit WatchReceiver(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), seen_(shared_->core.version()) {}

  std::shared_ptr<Shared> shared_;
  std::uint64_t seen_;
};

}  // namespace kestro::core
