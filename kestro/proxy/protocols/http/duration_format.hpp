#pragma once
// Durations as the engine's lines write them.
#include <chrono>
#include <string>

namespace kestro::proxy::protocols::http {

// `duration` as a decimal number in the largest of s, ms, µs and ns whose whole part is at least
// 1 (ns below 1 µs, so 0 is "0ns"), with every significant fractional digit and no more:
// "1.5ms", "820µs", "2.25s", "61s". Exact: computed from whole nanoseconds. A negative duration,
// which a monotonic clock does not give, is written as its magnitude with a leading "-".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace kestro::proxy::protocols::http
