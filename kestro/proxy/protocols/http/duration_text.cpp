#include "kestro/proxy/protocols/http/duration_text.hpp"

namespace kestro::proxy::protocols::http {

std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string progress_timed_out_text(std::chrono::steady_clock::duration limit) {
  return "operation timed out after " + duration_text(limit) + " without progress";
}

}  // namespace kestro::proxy::protocols::http
