#pragma once

// Injectable time: system (wall-clock) and steady time, and sleeping on the steady timeline. Code
// that decides on time takes a Clock so that tests can stand on an exact boundary without sleeping.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kestro/core/waker.hpp"

namespace kestro::core {

class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual SystemTime system_now() const = 0;
  virtual SteadyTime steady_now() const = 0;
  // Completes once steady time has reached `deadline` (at once if it already has).
  virtual asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;

  asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration);

  // A wait that keeps no coroutine frame: `fire` runs on `executor` once steady time has reached
  // the deadline. Destroying the alarm before then cancels it: `fire` never runs, and what it
  // holds is let go of.
  class Alarm {
   public:
    virtual ~Alarm() = default;
  };
  virtual std::unique_ptr<Alarm> alarm_at(SteadyTime deadline, asio::any_io_executor executor,
                                          std::function<void()> fire) = 0;
};

// The machine's clocks; sleeping uses an Asio steady timer on the caller's executor.
class SystemClock final : public Clock {
 public:
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(SteadyTime deadline) override;
  std::unique_ptr<Alarm> alarm_at(SteadyTime deadline, asio::any_io_executor executor,
                                  std::function<void()> fire) override;
};

// `seconds` as a time-out that can be added to any steady instant of the process's life without
// overflowing; none when it is too long for that: such a time-out never fires.
std::optional<std::chrono::steady_clock::duration> representable_timeout(std::uint64_t seconds);

// The process-wide system clock.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Sleepers whose deadline is reached by `advance` are woken
// on their own executors.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime system_start = SystemTime(std::chrono::seconds(1'700'000'000)));

  SystemTime system_now() const override;
  SteadyTime steady_now() const override;
  asio::awaitable<void> sleep_until(SteadyTime deadline) override;
  // Parked with the sleepers (and counted by sleepers()) until the clock reaches it.
  std::unique_ptr<Alarm> alarm_at(SteadyTime deadline, asio::any_io_executor executor,
                                  std::function<void()> fire) override;

  // Moves both timelines forward and wakes the sleepers that are due.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock alone, as when the system time is changed; steady time does not move.
  void set_system(SystemTime now);
  std::size_t sleepers() const;
  // Destroys the parked sleepers without resuming them, ending their tasks. A task parked here
  // usually holds the clock itself, so tests call this at the end to release both.
  void drop_sleepers();

 private:
  mutable std::mutex mutex_;
  SystemTime system_;
  SteadyTime steady_;
  std::multimap<SteadyTime, Waker> sleepers_;
};

}  // namespace kestro::core
