#pragma once

// Cryptographically secure randomness, injectable so that tests can fix it.

#include <cstdint>
#include <memory>
#include <span>

namespace kestro::core {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with random bytes.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint64_t next_u64();
};

// OpenSSL's CSPRNG. A failure of the generator is not recoverable and ends the process.
class OpenSslRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

std::shared_ptr<RandomSource> system_random();

}  // namespace kestro::core
