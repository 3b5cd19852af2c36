#include "kestro/proxy/protocols/http/duration_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string_view>

namespace kestro::proxy::protocols::http {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
  std::chrono::nanoseconds duration;
  std::string_view text;
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.duration.count() << "ns"; }

class FormatDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(FormatDuration, Writes) { EXPECT_EQ(format_duration(GetParam().duration), GetParam().text); }

constexpr auto kMax = std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
constexpr auto kMin = std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDuration,
    ::testing::Values(DurationCase{0ns, "0ns"}, DurationCase{1ns, "1ns"},
                      DurationCase{999ns, "999ns"}, DurationCase{1us, "1\u00b5s"},
                      DurationCase{1001ns, "1.001\u00b5s"}, DurationCase{820us, "820\u00b5s"},
                      DurationCase{820'500ns, "820.5\u00b5s"},
                      DurationCase{999'999ns, "999.999\u00b5s"}, DurationCase{1ms, "1ms"},
                      DurationCase{1500us, "1.5ms"}, DurationCase{1'000'001ns, "1.000001ms"},
                      DurationCase{999'999'999ns, "999.999999ms"}, DurationCase{1s, "1s"},
                      DurationCase{2250ms, "2.25s"}, DurationCase{61s, "61s"},
                      DurationCase{1'000'000'001ns, "1.000000001s"},
                      // 0.1 and 0.3 have no exact binary form; whole nanoseconds do.
                      DurationCase{100ms, "100ms"}, DurationCase{300'100us, "300.1ms"},
                      DurationCase{3h, "10800s"}, DurationCase{kMax, "9223372036.854775807s"},
                      DurationCase{-1500us, "-1.5ms"}, DurationCase{-999ns, "-999ns"},
                      DurationCase{kMin, "-9223372036.854775808s"}));

TEST(FormatDurationText, TheMicroUnitIsTheMicroSign) {
  EXPECT_EQ(format_duration(820us), "820\xC2\xB5s");
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
