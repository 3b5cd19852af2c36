#include "kestro/core/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace kestro::core {
namespace {

// Hands out 0, 1, 2, ... (mod 256) across calls and counts its calls.
class CountingSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    ++calls;
    for (auto& byte : out) byte = static_cast<std::uint8_t>(next++);
  }
  std::size_t next = 0;
  int calls = 0;
};

std::vector<std::uint8_t> draw(RandomSource& random, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  random.fill(out);
  return out;
}

std::vector<std::uint8_t> run_of(std::size_t first, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

TEST(BufferedRandom, DrawsFromOneFillUntilItIsUsedUpAndLargeDrawsBypassTheBuffer) {
  CountingSource source;
  BufferedRandom random(source, 64);
  struct Case {
    std::size_t size;
    std::size_t first_byte;  // of the counting source's stream
    int calls_after;
  };
  const Case cases[] = {
      {16, 0, 1},   {16, 16, 1},  {16, 32, 1}, {16, 48, 1},  // one fill serves four IDs
      {16, 64, 2},                                           // used up: refilled
      {40, 80, 2},  {20, 120, 3},                            // a draw across the refill joins up
      {64, 192, 4},                                          // as large as the buffer: direct
      {1, 140, 4},                                           // the buffer was left as it was
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(draw(random, c.size), run_of(c.first_byte, c.size));
    EXPECT_EQ(source.calls, c.calls_after);
  }
}

// Without the fork check, the child would hand out the bytes the parent hands out next.
TEST(BufferedRandom, AChildAfterAForkRefillsInsteadOfRepeatingTheParentsBytes) {
  CountingSource source;
  BufferedRandom random(source, 64);
  EXPECT_EQ(draw(random, 16), run_of(0, 16));

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 17> report{};
    random.fill(std::span(report).first(16));
    report[16] = static_cast<std::uint8_t>(source.calls);
    const bool written =
        write(pipe_ends[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    _exit(written ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::array<std::uint8_t, 17> report{};
  ASSERT_EQ(read(pipe_ends[0], report.data(), report.size()), static_cast<ssize_t>(report.size()));
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::vector<std::uint8_t> child_bytes(report.begin(), report.begin() + 16);
  EXPECT_EQ(child_bytes, run_of(64, 16));  // a fill of its own
  EXPECT_EQ(report[16], 2);
  EXPECT_EQ(draw(random, 16), run_of(16, 16));  // the parent goes on with its buffer
  EXPECT_EQ(source.calls, 1);
}

TEST(SystemRandom, ThreadsAndForkedChildrenDrawDifferentBytes) {
  const auto random = system_random();
  std::vector<std::uint8_t> main_thread = draw(*random, 16);
  std::vector<std::uint8_t> other_thread;
  std::thread([&] { other_thread = draw(*random, 16); }).join();
  EXPECT_NE(main_thread, other_thread);

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 16> bytes{};
    random->fill(bytes);
    _exit(write(pipe_ends[1], bytes.data(), bytes.size()) == 16 ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::vector<std::uint8_t> child_bytes(16);
  ASSERT_EQ(read(pipe_ends[0], child_bytes.data(), child_bytes.size()), 16);
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_NE(child_bytes, draw(*random, 16));
}

}  // namespace
}  // namespace kestro::core
