#include "kestro/proxy/protocols/unregistered_agent_delay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestro/testing/controlplane/registration_mocks.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/unregistered_agent_delay_mocks.hpp"
#include "kestro/testing/runtime.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::protocols {
namespace {

using namespace std::chrono_literals;
using core::log::Level;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using kestro::testing::controlplane::MockRegistrationChecking;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;

constexpr std::string_view kTarget = "kestro_proxy::protocols::unregistered_agent_delay";

boost::asio::awaitable<bool> answer(bool value) { co_return value; }
boost::asio::awaitable<void> done() { co_return; }

CapturedRecord waiting_line(std::uint64_t milliseconds) {
  return {Level::Info, std::string(kTarget),
          "A request was received, but the Agent Proxy is currently unregistered. Waiting " +
              std::to_string(milliseconds) + " milliseconds before handling the request."};
}

std::future<void> spawn(boost::asio::awaitable<void> task) {
  return boost::asio::co_spawn(kestro::testing::test_runtime().executor(), std::move(task),
                               boost::asio::use_future);
}

// Waits until `task` has either completed or parked a sleeper on `clock`; never by the clock.
void settle(const std::future<void>& task, const core::ManualClock& clock) {
  while (task.wait_for(0s) != std::future_status::ready && clock.sleepers() == 0) {
    std::this_thread::yield();
  }
}

bool ready(const std::future<void>& task) { return task.wait_for(0s) == std::future_status::ready; }

// The built-in configuration with the two delay settings replaced.
StandardUnregisteredAgentOperations::ArgsSource settings(std::uint64_t window_secs,
                                                         std::uint64_t buffer_ms) {
  auto args = std::make_shared<types::AgentProxyExternalArgs>(
      types::default_agent_proxy_args(std::nullopt));
  args->unregistered_delay_window = window_secs;
  args->registration_buffer = buffer_ms;
  return [args] { return args; };
}

std::shared_ptr<StrictMock<MockRegistrationChecking>> checker_answering(bool registered) {
  auto checker = std::make_shared<StrictMock<MockRegistrationChecking>>();
  // Asked once per request: never again after a delay.
  EXPECT_CALL(*checker, agent_proxy_is_registered()).WillOnce([registered] {
    return answer(registered);
  });
  return checker;
}

struct DelayCase {
  std::string_view name;
  bool registered;
  std::uint64_t window_secs;
  std::uint64_t buffer_ms;
  // How long before the request the window opened; none: the request opens it.
  std::optional<std::chrono::milliseconds> window_age;
  bool delayed;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class UnregisteredAgentDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(UnregisteredAgentDelay, HoldsTheRequestForTheBufferOnlyWhenDue) {
  const auto& c = GetParam();
  auto clock = std::make_shared<core::ManualClock>();
  DelayWindowStart window;
  if (c.window_age) {
    ASSERT_TRUE(window.initialize(clock->steady_now()));
    clock->advance(*c.window_age);
  }
  UnregisteredAgentHandler handler(std::make_unique<StandardUnregisteredAgentOperations>(
      settings(c.window_secs, c.buffer_ms), checker_answering(c.registered), clock, window));
  const LogCapture logs;

  auto task = spawn(handler.delay_if_unregistered());
  settle(task, *clock);

  if (c.delayed && c.buffer_ms > 0) {
    ASSERT_EQ(clock->sleepers(), 1u);
    EXPECT_FALSE(ready(task));
    clock->advance(std::chrono::milliseconds(c.buffer_ms) - 1ms);
    EXPECT_FALSE(ready(task));
    clock->advance(1ms);
  }
  task.get();
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(logs.records_for(kTarget), c.delayed
                                           ? std::vector<CapturedRecord>{waiting_line(c.buffer_ms)}
                                           : std::vector<CapturedRecord>{});
  // A registered agent never looks at the window, so it stays closed for a later request.
  if (!c.window_age) {
    EXPECT_EQ(window.initialize(clock->steady_now()), c.registered);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnregisteredAgentDelay,
    ::testing::Values(DelayCase{"Registered", true, 2, 2000, std::nullopt, false},
                      DelayCase{"RegisteredWithinTheWindow", true, 2, 2000, 100ms, false},
                      DelayCase{"FirstUnregisteredRequestOpensTheWindow", false, 2, 2000,
                                std::nullopt, true},
                      DelayCase{"WithinTheWindowAt1_9s", false, 2, 2000, 1900ms, true},
                      DelayCase{"ClosedAtExactly2s", false, 2, 2000, 2000ms, false},
                      DelayCase{"AfterTheWindowAt2_5s", false, 2, 2000, 2500ms, false},
                      DelayCase{"WindowOfNoSeconds", false, 0, 2000, std::nullopt, false},
                      DelayCase{"BufferOfNoMilliseconds", false, 2, 0, std::nullopt, true},
                      // Whole seconds and the milliseconds beyond them, nothing rounded.
                      DelayCase{"BufferOf1234Milliseconds", false, 2, 1234, 500ms, true},
                      DelayCase{"LongerWindowJustBeforeItsEnd", false, 10, 2000, 9999ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnregisteredAgentDelayTest, TheDefaultsComeFromTheCurrentConfiguration) {
  // Nothing installs a configuration in this process: the option defaults, 2000 ms and 2 s.
  auto clock = std::make_shared<core::ManualClock>();
  DelayWindowStart window;
  ASSERT_TRUE(window.initialize(clock->steady_now()));
  StandardUnregisteredAgentOperations operations({}, nullptr, clock, window);
  const LogCapture logs;

  clock->advance(1900ms);
  EXPECT_TRUE(operations.is_within_delay_window());
  auto task = spawn(operations.delay());
  settle(task, *clock);
  EXPECT_EQ(logs.records_for(kTarget), std::vector<CapturedRecord>{waiting_line(2000)});
  clock->advance(1999ms);
  EXPECT_FALSE(ready(task));
  clock->advance(1ms);
  task.get();
  EXPECT_FALSE(operations.is_within_delay_window());
}

TEST(UnregisteredAgentDelayTest, SettingsAreReadAtEveryCall) {
  auto clock = std::make_shared<core::ManualClock>();
  DelayWindowStart window;
  auto args = std::make_shared<types::AgentProxyExternalArgs>(
      types::default_agent_proxy_args(std::nullopt));
  StandardUnregisteredAgentOperations operations([&args] { return args; }, nullptr, clock, window);
  const LogCapture logs;

  clock->advance(5s);  // the window opens at the first call, not at construction
  EXPECT_TRUE(operations.is_within_delay_window());
  clock->advance(2500ms);
  EXPECT_FALSE(operations.is_within_delay_window());
  auto changed = std::make_shared<types::AgentProxyExternalArgs>(*args);
  changed->unregistered_delay_window = 3;
  changed->registration_buffer = 0;
  args = changed;
  EXPECT_TRUE(operations.is_within_delay_window());
  kestro::testing::run(operations.delay());
  EXPECT_EQ(logs.records_for(kTarget), std::vector<CapturedRecord>{waiting_line(0)});
}

TEST(UnregisteredAgentDelayTest, TheWindowStartIsSetOnceAndSharedByEveryOperationsObject) {
  auto clock = std::make_shared<core::ManualClock>();
  DelayWindowStart window;
  StandardUnregisteredAgentOperations first(settings(2, 2000), nullptr, clock, window);
  StandardUnregisteredAgentOperations second(settings(2, 2000), nullptr, clock, window);

  EXPECT_TRUE(first.is_within_delay_window());
  clock->advance(1999ms);
  EXPECT_TRUE(second.is_within_delay_window());
  EXPECT_FALSE(window.initialize(clock->steady_now()));
  clock->advance(1ms);
  EXPECT_FALSE(second.is_within_delay_window());
  EXPECT_FALSE(first.is_within_delay_window());
  EXPECT_EQ(&process_delay_window_start(), &process_delay_window_start());
}

TEST(UnregisteredAgentDelayTest, ABufferBeyondTheClocksRangeWaitsRatherThanWrapping) {
  constexpr auto kLongest = std::numeric_limits<std::uint64_t>::max();
  auto clock = std::make_shared<core::ManualClock>();
  DelayWindowStart window;
  StandardUnregisteredAgentOperations operations(settings(2, kLongest), nullptr, clock, window);
  const LogCapture logs;

  auto task = spawn(operations.delay());
  settle(task, *clock);
  EXPECT_EQ(logs.records_for(kTarget), std::vector<CapturedRecord>{waiting_line(kLongest)});
  clock->advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_FALSE(ready(task));
  clock->drop_sleepers();
}

// The policy over doubles: each step is asked only when the one before lets the request wait.
struct PolicyCase {
  std::string_view name;
  bool registered;
  std::optional<bool> within_window;  // none: not asked
  bool delayed;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class UnregisteredAgentPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(UnregisteredAgentPolicy, AsksInOrderAndDelaysAtMostOnce) {
  const auto& c = GetParam();
  auto operations = std::make_unique<StrictMock<MockUnregisteredAgentOperations>>();
  {
    InSequence order;
    EXPECT_CALL(*operations, is_registered()).WillOnce([&c] { return answer(c.registered); });
    if (c.within_window) {
      EXPECT_CALL(*operations, is_within_delay_window()).WillOnce(Return(*c.within_window));
    }
    if (c.delayed) EXPECT_CALL(*operations, delay()).WillOnce(done);
  }
  UnregisteredAgentHandler handler(std::move(operations));
  kestro::testing::run(handler.delay_if_unregistered());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnregisteredAgentPolicy,
    ::testing::Values(PolicyCase{"Registered", true, std::nullopt, false},
                      PolicyCase{"UnregisteredOutsideTheWindow", false, false, false},
                      PolicyCase{"UnregisteredWithinTheWindow", false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers without waiting when told to, as the process's own checker does.
class CheckerWithAnswerNow final : public controlplane::RegistrationChecking {
 public:
  explicit CheckerWithAnswerNow(std::optional<bool> now) : now_(now) {}
  boost::asio::awaitable<bool> agent_proxy_is_registered() override {
    co_return now_.value_or(false);
  }
  std::optional<bool> agent_proxy_is_registered_now() override { return now_; }

 private:
  std::optional<bool> now_;
};

// Only a registration known at once spares the wait at once: an unregistered agent, or a checker
// that must be awaited, goes through the wait's own decision; and the window stays unopened.
TEST(UnregisteredAgentDelayTest, OnlyARegistrationKnownAtOnceSkipsTheWaitAtOnce) {
  const std::optional<bool> answers[] = {true, false, std::nullopt};
  for (const auto& now : answers) {
    SCOPED_TRACE(now ? (*now ? "registered" : "unregistered") : "no answer at once");
    auto clock = std::make_shared<core::ManualClock>();
    DelayWindowStart window;
    UnregisteredAgentHandler handler(std::make_unique<StandardUnregisteredAgentOperations>(
        settings(2, 2000), std::make_shared<CheckerWithAnswerNow>(now), clock, window));
    EXPECT_EQ(handler.has_no_delay_now(), now == std::optional<bool>(true));
    EXPECT_TRUE(window.initialize(clock->steady_now()));
  }
}

TEST(UnregisteredAgentDelayTest, TheDefaultCheckerReadsTheProcesssConnectionState) {
  // No test in this process registers the agent.
  StandardUnregisteredAgentOperations operations;
  EXPECT_FALSE(kestro::testing::run(operations.is_registered()));
  EXPECT_EQ(operations.is_registered_now(), std::optional<bool>(false));
}

}  // namespace
}  // namespace kestro::proxy::protocols
