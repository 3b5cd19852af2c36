#pragma once
// Durations as the engine's logs and answers write them.
#include <chrono>
#include <string>

namespace kestro::proxy::protocols::http {

// "30 s", or "1500 ms" for a duration of no whole seconds.
std::string duration_text(std::chrono::steady_clock::duration d);
// "operation timed out after 120 s without progress": a read or write that made no progress
// within `limit`.
std::string progress_timed_out_text(std::chrono::steady_clock::duration limit);

}  // namespace kestro::proxy::protocols::http
