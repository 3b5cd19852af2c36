#include "kestro/proxy/protocols/http/filters/unregistered_agent_delay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kestro/testing/controlplane/registration_mocks.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/proxy/protocols/unregistered_agent_delay_mocks.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using namespace std::chrono_literals;
using core::log::Level;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using kestro::testing::controlplane::MockRegistrationChecking;
using ::testing::StrictMock;

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::http::filters::unregistered_agent_delay";
constexpr std::string_view kDelayTarget = "kestro_proxy::protocols::unregistered_agent_delay";

boost::asio::awaitable<void> done() { co_return; }
boost::asio::awaitable<bool> answer(bool value) { co_return value; }

TEST(UnregisterAgentDelayTest, AwaitsTheHandlingWithOrWithoutARequest) {
  const struct {
    std::string_view name;
    bool with_request;
  } cases[] = {{"a request", true}, {"no request", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture logs;
    auto handling = std::make_unique<StrictMock<MockUnregisteredAgentHandling>>();
    EXPECT_CALL(*handling, delay_if_unregistered()).WillOnce([] { return done(); });
    UnregisterAgentDelay filter(std::move(handling));
    shared::BaseContext context;
    WorkloadMessage message;
    if (c.with_request) {
      message = testing::message_with(
          testing::make_request(beast_http::verb::get, "/p", {{"Host", "example.com"}}));
    }

    testing::run_filter(filter, context, message);

    EXPECT_TRUE(testing::without_step_lines(logs.records_for(kTarget)).empty());
    // Neither the message nor the context is touched.
    EXPECT_EQ(message.request.has_value(), c.with_request);
    EXPECT_FALSE(message.response.has_value());
    EXPECT_FALSE(context.response_produced);
    EXPECT_EQ(context.error_message, std::nullopt);
  }
}

TEST(UnregisterAgentDelayTest, HoldsTheRequestOfAnUnregisteredAgentForTheBuffer) {
  auto clock = std::make_shared<core::ManualClock>();
  DelayWindowStart window;
  auto checker = std::make_shared<StrictMock<MockRegistrationChecking>>();
  EXPECT_CALL(*checker, agent_proxy_is_registered()).WillOnce([] { return answer(false); });
  auto args = std::make_shared<types::AgentProxyExternalArgs>(
      types::default_agent_proxy_args(std::nullopt));
  UnregisterAgentDelay filter(std::make_unique<UnregisteredAgentHandler>(
      std::make_unique<StandardUnregisteredAgentOperations>([args] { return args; }, checker, clock,
                                                            window)));
  shared::BaseContext context;
  auto message = testing::message_with(
      testing::make_request(beast_http::verb::get, "/", {{"Host", "example.com"}}));
  const LogCapture logs;

  StepResult result = filter.process(context, message);
  ASSERT_TRUE(result.waits());
  auto task = boost::asio::co_spawn(kestro::testing::test_runtime().executor(), result.take_work(),
                                    boost::asio::use_future);
  while (clock->sleepers() == 0) std::this_thread::yield();
  clock->advance(1999ms);
  EXPECT_EQ(task.wait_for(0s), std::future_status::timeout);
  clock->advance(1ms);
  task.get();

  EXPECT_EQ(testing::without_step_lines(logs.records_for("kestro_proxy::protocols")),
            (std::vector<CapturedRecord>{
                {Level::Info, std::string(kDelayTarget),
                 "A request was received, but the Agent Proxy is currently unregistered. Waiting "
                 "2000 milliseconds before handling the request."}}));
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
