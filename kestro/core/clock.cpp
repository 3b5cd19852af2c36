#include "kestro/core/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace kestro::core {

asio::awaitable<void> Clock::sleep_for(std::chrono::nanoseconds duration) {
  co_await sleep_until(steady_now() + std::chrono::duration_cast<SteadyTime::duration>(duration));
}

asio::awaitable<void> SystemClock::sleep_until(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

class TimerAlarm final : public Clock::Alarm {
 public:
  TimerAlarm(asio::any_io_executor executor, Clock::SteadyTime deadline)
      : timer(std::move(executor), deadline) {}
  // Cancelled by its destruction; the wait then completes with an error and drops `fire`.
  asio::steady_timer timer;
};

// Shared by a manual clock's parked waker and the alarm that can still cancel it.
class ManualAlarm final : public Clock::Alarm {
 public:
  explicit ManualAlarm(std::shared_ptr<std::function<void()>> fire) : fire_(std::move(fire)) {}
  ~ManualAlarm() override { *fire_ = nullptr; }

 private:
  std::shared_ptr<std::function<void()>> fire_;
};

}  // namespace

std::unique_ptr<Clock::Alarm> SystemClock::alarm_at(SteadyTime deadline,
                                                    asio::any_io_executor executor,
                                                    std::function<void()> fire) {
  auto alarm = std::make_unique<TimerAlarm>(std::move(executor), deadline);
  alarm->timer.async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
    if (!ec) fire();
  });
  return alarm;
}

std::unique_ptr<Clock::Alarm> ManualClock::alarm_at(SteadyTime deadline,
                                                    asio::any_io_executor executor,
                                                    std::function<void()> fire) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fire));
  // Taken out before it runs: `fire` may destroy its own alarm, which empties the shared cell.
  Waker waker{executor, [shared]() {
                if (auto fire = std::move(*shared)) fire();
              }};
  std::unique_lock lock(mutex_);
  if (deadline <= steady_) {
    lock.unlock();
    wake(std::move(waker));
  } else {
    sleepers_.emplace(deadline, std::move(waker));
  }
  return std::make_unique<ManualAlarm>(std::move(shared));
}

std::optional<std::chrono::steady_clock::duration> representable_timeout(std::uint64_t seconds) {
  // Half the clock's range leaves the other half for the instant it is added to.
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()) /
      2;
  if (seconds > static_cast<std::uint64_t>(kLongest.count())) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(SystemTime system_start)
    : system_(system_start), steady_(SteadyTime(std::chrono::hours(1))) {}

Clock::SystemTime ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

asio::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) {
  {
    std::lock_guard lock(mutex_);
    if (deadline <= steady_) co_return;
  }
  // Cancellable like the system clock's timer, so a sleep can lose a race (awaitable `||`); the
  // parked waker then does nothing when the clock reaches it.
  co_await suspend_cancellable([this, deadline](Waker waker) {
    std::unique_lock lock(mutex_);
    if (deadline <= steady_) {
      lock.unlock();
      wake(std::move(waker));
      return;
    }
    sleepers_.emplace(deadline, std::move(waker));
  });
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::vector<Waker> due;
  {
    std::lock_guard lock(mutex_);
    system_ += std::chrono::duration_cast<SystemTime::duration>(by);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(by);
    auto end = sleepers_.upper_bound(steady_);
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    sleepers_.erase(sleepers_.begin(), end);
  }
  for (auto& waker : due) wake(std::move(waker));
}

void ManualClock::set_system(SystemTime now) {
  std::lock_guard lock(mutex_);
  system_ = now;
}

void ManualClock::drop_sleepers() {
  std::multimap<SteadyTime, Waker> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(sleepers_);
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

}  // namespace kestro::core
