#include "kestro/core/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "kestro/core/runtime.hpp"

namespace kestro::core {

std::uint64_t RandomSource::next_u64() {
  std::uint8_t bytes[8];
  fill(bytes);
  std::uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

void OpenSslRandom::fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
      fatal("the random number generator failed");
    out = out.subspan(n);
  }
}

std::shared_ptr<RandomSource> system_random() {
  static const auto source = std::make_shared<OpenSslRandom>();
  return source;
}

}  // namespace kestro::core
