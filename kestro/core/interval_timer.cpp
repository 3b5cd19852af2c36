#include "kestro/core/interval_timer.hpp"

#include <cassert>

namespace kestro::core {

IntervalTimer::IntervalTimer(std::shared_ptr<Clock> clock, std::chrono::nanoseconds period)
    : clock_(std::move(clock)),
      period_(std::chrono::duration_cast<Clock::SteadyTime::duration>(period)),
      next_(clock_->steady_now()) {
  assert(period_.count() > 0 && "an interval timer needs a positive period");
}

asio::awaitable<Clock::SteadyTime> IntervalTimer::tick() {
  const auto due = next_;
  if (clock_->steady_now() < due) co_await clock_->sleep_until(due);
  next_ = due + period_;
  co_return due;
}

}  // namespace kestro::core
