#pragma once

// The delay before the next retry of an operation that keeps failing: it grows by a factor after
// each failure up to a ceiling, and the caller sets it back to the initial delay after a success.

#include <chrono>
#include <cstdint>

namespace kestro::types {

struct RetryBackoff {
  using Duration = std::chrono::nanoseconds;

  Duration current;
  Duration initial;
  Duration maximum;
  std::uint32_t multiplier;

  // `current` and `initial` both start at `initial`.
  static RetryBackoff starting_at(Duration initial, Duration maximum, std::uint32_t multiplier) {
    return RetryBackoff{initial, initial, maximum, multiplier};
  }

  // current := min(current × multiplier, maximum); the product saturates at the largest
  // representable duration instead of wrapping.
  void increase();
  // current := initial.
  void reset() { current = initial; }

  friend bool operator==(const RetryBackoff&, const RetryBackoff&) = default;
};

}  // namespace kestro::types
