#include "kestro/proxy/protocols/http/duration_format.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace kestro::proxy::protocols::http {
namespace {

struct Unit {
  std::uint64_t nanoseconds;
  // Decimal digits of one unit in nanoseconds, so the width of the fractional part.
  int fraction_digits;
  std::string_view suffix;
};

constexpr std::array<Unit, 3> kUnits{{
    {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"},  // MICRO SIGN
}};

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  const auto count = duration.count();
  // Unsigned, so that the magnitude of the most negative count is representable.
  const std::uint64_t magnitude = count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count)
                                            : static_cast<std::uint64_t>(count);
  const std::string_view sign = count < 0 ? "-" : "";
  for (const auto& unit : kUnits) {
    if (magnitude < unit.nanoseconds) continue;
    const std::uint64_t whole = magnitude / unit.nanoseconds;
    const std::uint64_t fraction = magnitude % unit.nanoseconds;
    if (fraction == 0) return fmt::format("{}{}{}", sign, whole, unit.suffix);
    std::string digits = fmt::format("{:0{}}", fraction, unit.fraction_digits);
    digits.erase(digits.find_last_not_of('0') + 1);
    return fmt::format("{}{}.{}{}", sign, whole, digits, unit.suffix);
  }
  return fmt::format("{}{}ns", sign, magnitude);
}

}  // namespace kestro::proxy::protocols::http
