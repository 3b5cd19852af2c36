#include "kestro/assessment/platform_detection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kestro/core/runtime.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"

namespace kestro::assessment {
namespace {

using namespace std::chrono_literals;
using core::log::Level;
using testing::CapturedRecord;
using testing::LogCapture;
using testing::ScriptedReply;
using testing::TestHttpServer;
using types::DeploymentModel;

constexpr std::string_view kTarget = "kestro_assessment::gather";

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return core::run_task(io, std::move(task));
}

std::string address_of(const TestHttpServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

PlatformDetectionState::Options loopback(
    const TestHttpServer& server, std::shared_ptr<core::Clock> clock = core::system_clock()) {
  PlatformDetectionState::Options options;
  options.aws_metadata_address = address_of(server);
  options.azure_metadata_address = address_of(server);
  options.clock = std::move(clock);
  return options;
}

// A probe that answers `answer` and counts its calls.
PlatformProbe counting_probe(std::shared_ptr<std::atomic<int>> calls, bool answer) {
  return [calls, answer](std::string) -> boost::asio::awaitable<bool> {
    ++*calls;
    co_return answer;
  };
}

std::vector<CapturedRecord> detection_lines(const LogCapture& logs) {
  return logs.records_for(kTarget);
}

TEST(PlatformDetection, AwsProbeAnsweringMakesTheMachineAws) {
  LogCapture logs;
  TestHttpServer server;
  server.on("/latest/api/token", ScriptedReply::text(200, "session-token"));
  server.on("/metadata/instance", ScriptedReply::text(404, "not here"));
  PlatformDetectionState state(std::nullopt, loopback(server));

  EXPECT_TRUE(run(await_platform_detection(state)));
  EXPECT_TRUE(run(await_platform_detection(state)));
  EXPECT_FALSE(run(await_azure_platform_detection(state)));
  EXPECT_EQ(
      detection_lines(logs),
      (std::vector<CapturedRecord>{{Level::Info, std::string(kTarget), "Detected AWS platform."}}));

  bool saw_token_request = false;
  for (const auto& request : server.requests()) {
    if (request.path() == "/latest/api/token") {
      saw_token_request = true;
      EXPECT_EQ(request.method, "PUT");
      EXPECT_EQ(request.headers.get("x-aws-ec2-metadata-token-ttl-seconds"), "120");
    } else {
      EXPECT_EQ(request.target, "/metadata/instance?api-version=2021-02-01");
      EXPECT_EQ(request.headers.get("metadata"), "true");
    }
  }
  EXPECT_TRUE(saw_token_request);
}

TEST(PlatformDetection, AzureProbeAnsweringMakesTheMachineAzure) {
  LogCapture logs;
  TestHttpServer server;
  server.on("/latest/api/token", ScriptedReply::text(401, "no"));
  server.on("/metadata/instance", ScriptedReply::text(200, "{}"));
  PlatformDetectionState state(DeploymentModel::Vm, loopback(server));

  EXPECT_TRUE(run(await_azure_platform_detection(state)));
  EXPECT_FALSE(run(await_platform_detection(state)));
  EXPECT_EQ(detection_lines(logs), (std::vector<CapturedRecord>{{Level::Info, std::string(kTarget),
                                                                 "Detected Azure platform."}}));
}

TEST(PlatformDetection, NoPlatformReprobesOnlyAfterMoreThanSixtySeconds) {
  LogCapture logs;
  TestHttpServer server;
  server.on("/latest/api/token", ScriptedReply::text(403, "no"));
  // Later than the Azure probe's 50 ms.
  ScriptedReply slow = ScriptedReply::text(200, "{}");
  slow.delay_before_head = 150ms;
  server.on("/metadata/instance", slow);
  auto clock = std::make_shared<core::ManualClock>();
  PlatformDetectionState state(std::nullopt, loopback(server, clock));

  EXPECT_FALSE(run(await_platform_detection(state)));
  EXPECT_FALSE(run(state.platform()).has_value());
  const std::size_t first_run = server.requests().size();
  EXPECT_EQ(first_run, 2u);

  clock->advance(30s);
  EXPECT_FALSE(run(await_azure_platform_detection(state)));
  clock->advance(30s);  // exactly 60 s: still fresh
  EXPECT_FALSE(run(await_platform_detection(state)));
  EXPECT_EQ(server.requests().size(), first_run);

  clock->advance(1s);
  EXPECT_FALSE(run(await_platform_detection(state)));
  EXPECT_EQ(server.requests().size(), 2 * first_run);
  EXPECT_TRUE(detection_lines(logs).empty());
}

TEST(PlatformDetection, SlowAwsAnswerIsAFailedProbe) {
  TestHttpServer server;
  ScriptedReply slow = ScriptedReply::text(200, "token");
  slow.delay_before_head = 400ms;
  server.on("/latest/api/token", slow);
  server.on("/metadata/instance", ScriptedReply::text(500, "no"));
  PlatformDetectionState state(std::nullopt, loopback(server));
  EXPECT_FALSE(run(await_platform_detection(state)));
}

TEST(PlatformDetection, ContainerModelsAreAwsWithoutARequest) {
  for (const auto model : {DeploymentModel::EcsFargate, DeploymentModel::LambdaContainer}) {
    LogCapture logs;
    TestHttpServer server;
    PlatformDetectionState state(model, loopback(server));
    EXPECT_TRUE(run(await_platform_detection(state)));
    EXPECT_FALSE(run(await_azure_platform_detection(state)));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(detection_lines(logs),
              (std::vector<CapturedRecord>{
                  {Level::Info, std::string(kTarget), "Detected AWS platform."}}));
  }
}

TEST(PlatformDetection, FoundPlatformIsKeptWithoutProbingAgain) {
  auto clock = std::make_shared<core::ManualClock>();
  auto aws_calls = std::make_shared<std::atomic<int>>(0);
  auto azure_calls = std::make_shared<std::atomic<int>>(0);
  PlatformDetectionState::Options options;
  options.clock = clock;
  options.aws_probe = counting_probe(aws_calls, true);
  options.azure_probe = counting_probe(azure_calls, false);
  PlatformDetectionState state(DeploymentModel::Kubernetes, options);

  run(detect_platform(state));
  EXPECT_EQ(*aws_calls, 1);
  clock->advance(10min);
  // The metadata service is gone now; the answer comes from the recorded platform.
  EXPECT_TRUE(run(await_platform_detection(state)));
  EXPECT_FALSE(run(await_azure_platform_detection(state)));
  EXPECT_EQ(*aws_calls, 1);
  EXPECT_EQ(*azure_calls, 1);
}

// The plain-call answer is what the waiting one would give, and none exactly when the waiting one
// would run the probes.
TEST(PlatformDetection, AnswerWithoutWaitingUntilARunIsDue) {
  struct Case {
    const char* name;
    bool aws_answers;
    std::optional<bool> aws_after_61s;  // none: a run is due
  };
  const Case cases[] = {{"no platform found", false, std::nullopt}, {"AWS found", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<core::ManualClock>();
    auto aws_calls = std::make_shared<std::atomic<int>>(0);
    PlatformDetectionState::Options options;
    options.clock = clock;
    options.aws_probe = counting_probe(aws_calls, c.aws_answers);
    options.azure_probe = counting_probe(std::make_shared<std::atomic<int>>(0), false);
    PlatformDetectionState state(std::nullopt, options);

    EXPECT_EQ(platform_is_now(state, CloudPlatform::Aws), std::nullopt);
    EXPECT_EQ(run(await_platform_detection(state)), c.aws_answers);
    clock->advance(60s);  // exactly the TTL: still current
    EXPECT_EQ(platform_is_now(state, CloudPlatform::Aws), c.aws_answers);
    EXPECT_EQ(platform_is_now(state, CloudPlatform::Azure), false);
    clock->advance(1s);
    EXPECT_EQ(platform_is_now(state, CloudPlatform::Aws), c.aws_after_61s);
    EXPECT_EQ(*aws_calls, 1);
    // The waiting form runs the probes again exactly when the plain call said none.
    EXPECT_EQ(run(await_platform_detection(state)), c.aws_answers);
    EXPECT_EQ(*aws_calls, c.aws_after_61s ? 1 : 2);
  }
}

// Readers on other threads ask without waiting while runs record their outcome: a found platform
// is seen by every reader from then on, and never lost again.
TEST(PlatformDetection, ReadersOnOtherThreadsSeeEachRunsRecord) {
  constexpr int kFailedRuns = 200;
  auto clock = std::make_shared<core::ManualClock>();
  auto aws_calls = std::make_shared<std::atomic<int>>(0);
  PlatformDetectionState::Options options;
  options.clock = clock;
  options.aws_probe = [aws_calls](std::string) -> boost::asio::awaitable<bool> {
    co_return ++*aws_calls > kFailedRuns;
  };
  options.azure_probe = counting_probe(std::make_shared<std::atomic<int>>(0), false);
  PlatformDetectionState state(std::nullopt, options);

  std::atomic<bool> detecting{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      bool found = false;
      while (detecting.load()) {
        const auto aws = platform_is_now(state, CloudPlatform::Aws);
        if (found && aws != true) ++failures;
        found = found || aws == true;
        if (aws == true && platform_is_now(state, CloudPlatform::Azure) != false) ++failures;
      }
      if (platform_is_now(state, CloudPlatform::Aws) != true) ++failures;
    });
  }
  for (int run_number = 0; run_number <= kFailedRuns; ++run_number) {
    clock->advance(61s);
    run(detect_platform(state));
  }
  detecting.store(false);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(state.recorded_platform(), CloudPlatform::Aws);
}

TEST(PlatformDetection, FirstSuccessCancelsTheOtherProbe) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  PlatformDetectionState::Options options;
  options.aws_probe = [cancelled](std::string) -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30s);
    try {
      co_await timer.async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      *cancelled = true;
      throw;
    }
    co_return true;
  };
  options.azure_probe = [](std::string) -> boost::asio::awaitable<bool> { co_return true; };
  PlatformDetectionState state(std::nullopt, options);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(await_azure_platform_detection(state)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(*cancelled);
}

TEST(PlatformDetection, ProbeThatCannotBeJoinedIsLoggedAndCountsAsFailed) {
  LogCapture logs;
  PlatformDetectionState::Options options;
  options.aws_probe = [](std::string) -> boost::asio::awaitable<bool> {
    throw std::runtime_error("probe exploded");
    co_return true;
  };
  options.azure_probe = [](std::string) -> boost::asio::awaitable<bool> { co_return false; };
  PlatformDetectionState state(std::nullopt, options);

  EXPECT_FALSE(run(await_platform_detection(state)));
  EXPECT_EQ(detection_lines(logs),
            (std::vector<CapturedRecord>{
                {Level::Error, std::string(kTarget),
                 "Error joining platform determination task: task panicked: probe exploded"}}));
}

}  // namespace
}  // namespace kestro::assessment
