#pragma once

// Per-source back-off: after a failed attempt a source is not asked again until a delay has
// passed, 1 s at first and doubling with each further consecutive failure up to 60 s. Delays run
// on the monotonic clock, so a change of the system time neither shortens nor lengthens them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kestro/core/async_rw_lock.hpp"
#include "kestro/core/clock.hpp"

namespace kestro::assessment {

struct SourceBackoff {
  std::chrono::nanoseconds current_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds initial_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(60);
  std::uint32_t multiplier = 2;
  std::optional<core::Clock::SteadyTime> last_attempt;
  // Not read while last_attempt is absent.
  bool last_succeeded = false;

  friend bool operator==(const SourceBackoff&, const SourceBackoff&) = default;
};

// True when an attempt may be made at `now`: never attempted, the last attempt succeeded, or at
// least current_delay has passed since the last attempt (a clock reading earlier counts as zero).
bool cache_entry_is_expired(const SourceBackoff& backoff, core::Clock::SteadyTime now);

// Records an attempt made at `now`: a success resets the delay; a failure that follows a failure
// multiplies it (saturating), capped at max_delay.
void cache_entry_mark_fresh(SourceBackoff& backoff, bool success, core::Clock::SteadyTime now);

// One source's back-off record behind its own asynchronous reader-writer lock: the test under the
// read lock, the update under the write lock, neither held beyond the call.
class BackoffSlot {
 public:
  explicit BackoffSlot(std::shared_ptr<core::Clock> clock = core::system_clock());
  BackoffSlot(const BackoffSlot&) = delete;
  BackoffSlot& operator=(const BackoffSlot&) = delete;

  boost::asio::awaitable<bool> attempt_allowed();
  // The same as a plain call; none when the read lock is not granted at once.
  std::optional<bool> try_attempt_allowed();
  boost::asio::awaitable<void> record_attempt(bool succeeded);
  // A copy of the record.
  boost::asio::awaitable<SourceBackoff> read();

 private:
  std::shared_ptr<core::Clock> clock_;
  core::AsyncRwLock lock_;
  SourceBackoff backoff_;
};

}  // namespace kestro::assessment
