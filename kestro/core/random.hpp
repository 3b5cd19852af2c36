#pragma once

// Cryptographically secure randomness, injectable so that tests can fix it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

// Hands out the bytes of another source from a buffer that one call of that source fills, so that
// many small draws (16 bytes per ID) share one call: each call of OpenSSL's generator takes its
// locks and asks the kernel for the process id. Not synchronised: one per thread. A draw of at
// least the buffer's size goes to the source directly. Bytes are wiped from the buffer as they are
// handed out. After a fork the child discards what it inherited, so that parent and child never
// hand out the same bytes.
class BufferedRandom final : public RandomSource {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  // `source` must outlive the buffer.
  explicit BufferedRandom(RandomSource& source, std::size_t size = kDefaultSize);
  BufferedRandom(const BufferedRandom&) = delete;
  BufferedRandom& operator=(const BufferedRandom&) = delete;
  ~BufferedRandom() override;

  void fill(std::span<std::uint8_t> out) override;

 private:
  RandomSource& source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t next_;  // the first byte not yet handed out; the buffer's size when it is empty
  std::uint64_t forks_seen_;
};

// OpenSSL's CSPRNG through a BufferedRandom of the calling thread.
std::shared_ptr<RandomSource> system_random();

}  // namespace kestro::core
