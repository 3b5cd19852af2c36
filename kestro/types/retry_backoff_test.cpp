#include "kestro/types/retry_backoff.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kestro::types {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(RetryBackoff, DoublesUpToTheMaximumAndResets) {
  auto backoff = RetryBackoff::starting_at(seconds(1), seconds(30), 2);
  std::vector<nanoseconds> delays;
  for (int i = 0; i < 8; ++i) {
    delays.push_back(backoff.current);
    backoff.increase();
  }
  const std::vector<nanoseconds> expected = {seconds(1),  seconds(2),  seconds(4),  seconds(8),
                                             seconds(16), seconds(30), seconds(30), seconds(30)};
  EXPECT_EQ(delays, expected);
  backoff.reset();
  EXPECT_EQ(backoff.current, seconds(1));
  EXPECT_EQ(backoff.initial, seconds(1));
}

TEST(RetryBackoff, Increase) {
  constexpr auto kMax = nanoseconds::max();
  const struct {
    nanoseconds current;
    nanoseconds maximum;
    std::uint32_t multiplier;
    nanoseconds expected;
  } cases[] = {
      {seconds(3), seconds(100), 3, seconds(9)},
      {seconds(40), seconds(100), 3, seconds(100)},
      // The product saturates rather than wrapping round to a small or negative delay.
      {kMax / 2 + nanoseconds(1), kMax, 2, kMax},
      {kMax, kMax, std::numeric_limits<std::uint32_t>::max(), kMax},
      {kMax / 2 + nanoseconds(1), seconds(30), 2, seconds(30)},
      {seconds(5), seconds(100), 1, seconds(5)},
      {seconds(5), seconds(100), 0, nanoseconds(0)},
  };
  for (const auto& c : cases) {
    RetryBackoff backoff{c.current, seconds(1), c.maximum, c.multiplier};
    backoff.increase();
    EXPECT_EQ(backoff.current, c.expected) << c.current.count() << " x " << c.multiplier;
    EXPECT_EQ(backoff.initial, seconds(1));
  }
}

}  // namespace
}  // namespace kestro::types
