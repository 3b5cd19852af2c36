#include "kestro/controlplane/pause_detection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace kestro::controlplane {

LastTick::LastTick(std::shared_ptr<core::Clock> clock)
    : clock_(std::move(clock)), reading_(clock_->steady_now()) {}

core::Clock::SteadyTime LastTick::load() const {
  std::lock_guard lock(mutex_);
  return reading_;
}

void LastTick::store(core::Clock::SteadyTime reading) {
  std::lock_guard lock(mutex_);
  reading_ = reading;
}

bool pause_elapsed_exceeded(const std::shared_ptr<LastTick>& last_tick) {
  auto last = last_tick->load();
  auto now = last_tick->clock().steady_now();
  auto elapsed = now > last ? now - last : core::Clock::SteadyTime::duration::zero();
  return elapsed > kPauseThreshold;
}

void pause_tick(std::atomic<bool>& pause_flag, const std::shared_ptr<LastTick>& last_tick) {
  if (pause_elapsed_exceeded(last_tick)) pause_flag.store(true);
  last_tick->store(last_tick->clock().steady_now());
}

PauseDetection::PauseDetection(std::shared_ptr<core::Clock> clock)
    : last_tick_(std::make_shared<LastTick>(std::move(clock))) {}

bool PauseDetection::pause_detected() const {
  return pause_flag_.load() || pause_elapsed_exceeded(last_tick_);
}

bool PauseDetection::take_pause_flag() { return pause_flag_.exchange(false); }

PauseDetection& pause_detection_instance() {
  // Never destroyed: the ticking task outlives static destruction.
  static auto* const instance = new PauseDetection(core::system_clock());
  return *instance;
}

boost::asio::awaitable<void> pause_detection_loop(PauseDetection& detection) {
  auto& clock = detection.last_tick()->clock();
  for (;;) {
    co_await clock.sleep_for(kPauseTickPeriod);
    pause_tick(detection.pause_flag(), detection.last_tick());
  }
}

boost::asio::awaitable<void> pause_detection_loop() {
  co_await pause_detection_loop(pause_detection_instance());
}

void spawn_pause_detection(const boost::asio::any_io_executor& executor) {
  boost::asio::co_spawn(
      executor, [] { return pause_detection_loop(); }, boost::asio::detached);
}

bool pause_detected() { return pause_detection_instance().pause_detected(); }

bool take_pause_flag() { return pause_detection_instance().take_pause_flag(); }

}  // namespace kestro::controlplane
