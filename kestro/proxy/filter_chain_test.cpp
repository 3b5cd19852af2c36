#include "kestro/proxy/filter_chain.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy {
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

// Records that it ran (and whether as a plain call) and, when told to, answers the client itself.
class RecordingFilter final : public Filter {
 public:
  RecordingFilter(std::vector<std::string>& calls, std::string name,
                  std::optional<std::uint16_t> answer = std::nullopt, bool at_once = false)
      : calls_(calls), name_(std::move(name)), answer_(answer), at_once_(at_once) {}
  boost::asio::awaitable<void> process(protocols::shared::BaseContext& context,
                                       protocols::http::WorkloadMessage& message) override {
    run(context, message, "");
    co_return;
  }
  bool process_at_once(protocols::shared::BaseContext& context,
                       protocols::http::WorkloadMessage& message) override {
    if (!at_once_) return false;
    run(context, message, " at once");
    return true;
  }

 private:
  void run(protocols::shared::BaseContext& context, protocols::http::WorkloadMessage& message,
           std::string_view how) {
    calls_.push_back(name_ + std::string(how) +
                     (message.request ? " with request" : " without request"));
    if (answer_) respond_with_status(*answer_, "", context, message);
  }

  std::vector<std::string>& calls_;
  std::string name_;
  std::optional<std::uint16_t> answer_;
  bool at_once_;
};

TEST(FilterChainDriver, EveryFilterRunsAfterAnAnswerAndBothChainsAreTimed) {
  std::vector<std::string> calls;
  RecordingFilter first(calls, "first", 400);
  RecordingFilter second(calls, "second");
  RecordingFilter response(calls, "response");
  FilterChain chain;
  chain.request_filters = {&first, &second};
  chain.response_filters = {&response};
  protocols::http::WorkloadMessage message;
  message.request.emplace();
  testing::LogCapture logs;
  testing::run(run_request_filters(chain, message));
  testing::run(run_response_filters(chain, message));
  EXPECT_EQ(calls, (std::vector<std::string>{"first with request", "second without request",
                                             "response without request"}));
  ASSERT_TRUE(message.response);
  EXPECT_EQ(message.response->head.result_int(), 400);
  EXPECT_TRUE(chain.context.response_produced);
  const auto lines = logs.records_for("kestro_proxy::filter_chain");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].message.starts_with("Processed request in: "));
  EXPECT_TRUE(lines[1].message.starts_with("Processed response in: "));
}

// A filter that can do its work at once runs once, as a plain call; one that declines is awaited
// instead, in its turn; neither runs twice.
TEST(FilterChainDriver, FiltersThatNeedNoWaitRunAsPlainCallsInTheirTurn) {
  std::vector<std::string> calls;
  RecordingFilter first(calls, "first", std::nullopt, true);
  RecordingFilter second(calls, "second", 403);
  RecordingFilter third(calls, "third", std::nullopt, true);
  FilterChain chain;
  chain.request_filters = {&first, &second, &third};
  protocols::http::WorkloadMessage message;
  message.request.emplace();
  testing::run(run_request_filters(chain, message));
  EXPECT_EQ(calls, (std::vector<std::string>{"first at once with request", "second with request",
                                             "third at once without request"}));
}

TEST(RespondWithStatus, ReplacesTheRequestAndAnyEarlierResponse) {
  protocols::shared::BaseContext context;
  protocols::http::WorkloadMessage message;
  message.request.emplace();
  message.response.emplace();
  message.response->head.result(200);
  respond_with_status(403, "Agent Proxy not allowed to connect to itself.", context, message);
  EXPECT_FALSE(message.request);
  ASSERT_TRUE(message.response);
  EXPECT_EQ(message.response->head.result_int(), 403);
  EXPECT_EQ(message.response->body.bytes(), "Agent Proxy not allowed to connect to itself.");
  EXPECT_TRUE(message.response->body.is_replaced());
  EXPECT_EQ(message.response->head.begin(), message.response->head.end());
  EXPECT_TRUE(context.response_produced);
}

}  // namespace
}  // namespace kestro::proxy
