#include "kestro/assessment/cache_backoff.hpp"

#include <algorithm>
#include <limits>

namespace kestro::assessment {

bool cache_entry_is_expired(const SourceBackoff& backoff, core::Clock::SteadyTime now) {
  if (!backoff.last_attempt || backoff.last_succeeded) {
    return true;
  }
  const auto elapsed = std::max(now - *backoff.last_attempt, core::Clock::SteadyTime::duration(0));
  return elapsed >= backoff.current_delay;
}

void cache_entry_mark_fresh(SourceBackoff& backoff, bool success, core::Clock::SteadyTime now) {
  if (success) {
    backoff.current_delay = backoff.initial_delay;
  } else if (backoff.last_attempt && !backoff.last_succeeded) {
    using Rep = std::chrono::nanoseconds::rep;
    const Rep current = backoff.current_delay.count();
    const Rep multiplier = backoff.multiplier;
    const Rep largest = std::numeric_limits<Rep>::max();
    const Rep grown =
        (multiplier != 0 && current > largest / multiplier) ? largest : current * multiplier;
    backoff.current_delay = std::min(std::chrono::nanoseconds(grown), backoff.max_delay);
  }
  backoff.last_attempt = now;
  backoff.last_succeeded = success;
}

BackoffSlot::BackoffSlot(std::shared_ptr<core::Clock> clock) : clock_(std::move(clock)) {}

boost::asio::awaitable<bool> BackoffSlot::attempt_allowed() {
  auto guard = co_await lock_.read();
  co_return cache_entry_is_expired(backoff_, clock_->steady_now());
}

std::optional<bool> BackoffSlot::try_attempt_allowed() {
  const auto guard = lock_.try_read();
  if (!guard.owns_lock()) return std::nullopt;
  return cache_entry_is_expired(backoff_, clock_->steady_now());
}

boost::asio::awaitable<void> BackoffSlot::record_attempt(bool succeeded) {
  auto guard = co_await lock_.write();
  cache_entry_mark_fresh(backoff_, succeeded, clock_->steady_now());
}

boost::asio::awaitable<SourceBackoff> BackoffSlot::read() {
  auto guard = co_await lock_.read();
  co_return backoff_;
}

}  // namespace kestro::assessment
