#include "kestro/proxy/filter_chain.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kestro/core/log.hpp"

namespace kestro::proxy {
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

}  // namespace kestro::proxy

namespace kestro::proxy {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::filter_chain";

boost::asio::awaitable<void> run_filters(std::span<Filter* const> filters,
                                         protocols::shared::BaseContext& context,
                                         protocols::http::WorkloadMessage& message,
                                         std::string_view what) {
  // The clock is read only when the timing line will be written.
  const bool timed = core::log::enabled(core::log::Level::Debug, kTarget);
  const auto start =
      timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  for (Filter* filter : filters) {
    if (!filter->process_at_once(context, message)) co_await filter->process(context, message);
  }
  if (timed) {
    KESTRO_DEBUG(kTarget, "Processed {} in: {}", what,
                 format_duration(std::chrono::steady_clock::now() - start));
  }
}

}  // namespace

boost::asio::awaitable<void> run_request_filters(FilterChain& chain,
                                                 protocols::http::WorkloadMessage& message) {
  co_await run_filters(chain.request_filters, chain.context, message, "request");
}

boost::asio::awaitable<void> run_response_filters(FilterChain& chain,
                                                  protocols::http::WorkloadMessage& message) {
  co_await run_filters(chain.response_filters, chain.context, message, "response");
}

boost::asio::awaitable<void> ImmediateFilter::process(protocols::shared::BaseContext& context,
                                                      protocols::http::WorkloadMessage& message) {
  run_at_once(context, message);
  co_return;
}

void respond_with_status(std::uint16_t status, std::string body,
                         protocols::shared::BaseContext& context,
                         protocols::http::WorkloadMessage& message) {
  context.response_produced = true;
  protocols::http::HttpResponse response;
  response.head.result(status);
  response.head.version(11);
  response.body.replace(std::move(body));
  message.request.reset();
  message.response = std::move(response);
}

}  // namespace kestro::proxy
