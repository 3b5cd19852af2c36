#pragma once

// Notices that the process was frozen from outside (a paused virtual machine, a serverless
// container between invocations): a task ticks once a second on the steady clock, and a gap of
// more than 65 seconds between ticks raises a process-wide pause flag that stays up until a
// reader takes it.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "kestro/core/clock.hpp"

namespace kestro::controlplane {

inline constexpr std::chrono::seconds kPauseThreshold{65};
inline constexpr std::chrono::seconds kPauseTickPeriod{1};

// The steady-clock reading of the last tick, under a lock; starts at the time it is created.
class LastTick {
 public:
  explicit LastTick(std::shared_ptr<core::Clock> clock);

  core::Clock& clock() const { return *clock_; }
  core::Clock::SteadyTime load() const;
  void store(core::Clock::SteadyTime reading);

 private:
  std::shared_ptr<core::Clock> clock_;
  mutable std::mutex mutex_;
  core::Clock::SteadyTime reading_;
};

// Whether strictly more than 65 seconds have passed since the last tick (a clock that reads
// earlier than the last tick counts as no time passed).
bool pause_elapsed_exceeded(const std::shared_ptr<LastTick>& last_tick);

// One tick: raises the flag after a gap, then records the current reading.
void pause_tick(std::atomic<bool>& pause_flag, const std::shared_ptr<LastTick>& last_tick);

// The pause flag and the last-tick cell together. The process has one, on the system clock
// (`pause_detection_instance`); tests make their own on a manual clock.
class PauseDetection {
 public:
  explicit PauseDetection(std::shared_ptr<core::Clock> clock);

  std::atomic<bool>& pause_flag() { return pause_flag_; }
  const std::shared_ptr<LastTick>& last_tick() const { return last_tick_; }

  // The flag, or else the elapsed-time test, so a stalled or never started ticker still shows
  // a pause once 65 seconds have gone by.
  bool pause_detected() const;
  // Clears the flag and returns what it was; each pause is taken exactly once.
  bool take_pause_flag();

 private:
  std::atomic<bool> pause_flag_{false};
  std::shared_ptr<LastTick> last_tick_;
};

// The process-wide detection on the system clock, created on first use.
PauseDetection& pause_detection_instance();

// Ticks forever: sleep a second, tick. Missed periods are not caught up.
boost::asio::awaitable<void> pause_detection_loop(PauseDetection& detection);
boost::asio::awaitable<void> pause_detection_loop();

// Starts the process-wide ticking task on `executor` and lets it run until the process ends.
void spawn_pause_detection(const boost::asio::any_io_executor& executor);

// The process-wide `PauseDetection::pause_detected` and `take_pause_flag`.
bool pause_detected();
bool take_pause_flag();

}  // namespace kestro::controlplane
