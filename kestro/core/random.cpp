#include "kestro/core/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "kestro/core/runtime.hpp"

namespace kestro::core {

namespace {

// Counts the forks in this process's line: a child starts with one more than its parent had. The
// handler is registered before the first buffer is made, so no buffer can miss a fork.
std::atomic<std::uint64_t> fork_count{0};

void count_fork_in_child() { fork_count.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t forks_so_far() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    if (pthread_atfork(nullptr, nullptr, count_fork_in_child) != 0) {
      fatal("cannot watch for forks of the random number buffers");
    }
  });
  return fork_count.load(std::memory_order_relaxed);
}

class ThreadBufferedRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    static OpenSslRandom openssl;
    thread_local BufferedRandom buffered(openssl);
    buffered.fill(out);
  }
};

}  // namespace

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

BufferedRandom::BufferedRandom(RandomSource& source, std::size_t size)
    : source_(source), buffer_(size), next_(size), forks_seen_(forks_so_far()) {}

BufferedRandom::~BufferedRandom() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }

void BufferedRandom::fill(std::span<std::uint8_t> out) {
  if (const std::uint64_t forks = forks_so_far(); forks != forks_seen_) {
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
    next_ = buffer_.size();
    forks_seen_ = forks;
  }
  if (out.size() >= buffer_.size()) {
    source_.fill(out);
    return;
  }
  while (!out.empty()) {
    if (next_ == buffer_.size()) {
      source_.fill(buffer_);
      next_ = 0;
    }
    const std::size_t n = std::min(out.size(), buffer_.size() - next_);
    std::memcpy(out.data(), buffer_.data() + next_, n);
    OPENSSL_cleanse(buffer_.data() + next_, n);
    next_ += n;
    out = out.subspan(n);
  }
}

std::shared_ptr<RandomSource> system_random() {
  static const auto source = std::make_shared<ThreadBufferedRandom>();
  return source;
}

}  // namespace kestro::core
