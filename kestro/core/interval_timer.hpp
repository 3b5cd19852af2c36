#pragma once

// A periodic tick on a Clock. The first tick completes at once; later ticks follow at the fixed
// period measured from the start. Ticks missed while the owner was held up complete immediately,
// one after another, until the schedule has caught up.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "kestro/core/clock.hpp"

namespace kestro::core {

class IntervalTimer {
 public:
  // `period` must be greater than zero.
  IntervalTimer(std::shared_ptr<Clock> clock, std::chrono::nanoseconds period);

  // Completes at the next scheduled instant and returns it.
  asio::awaitable<Clock::SteadyTime> tick();

 private:
  std::shared_ptr<Clock> clock_;
  Clock::SteadyTime::duration period_;
  Clock::SteadyTime next_;
};

}  // namespace kestro::core
