// Decoders of outside text: base64 forms (tokens, signatures) and lossy UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestro/core/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kestro::core;
  if (auto raw = base64_decode(text); raw && base64_encode(*raw) != text) std::abort();
  if (auto raw = base64url_decode(text); raw && base64url_encode(*raw) != text) std::abort();
  const auto lossy = utf8_lossy(text);
  if (!is_valid_utf8(lossy)) std::abort();
  if (is_valid_utf8(text) != (lossy == text)) std::abort();
  return 0;
}
