// The command loop against a scripted CuspCommanding.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "kestro/controlplane/commands.hpp"
#include "kestro/controlplane/connection_status.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/controlplane/mock_cusp_commanding.hpp"
#include "kestro/testing/log_capture.hpp"

namespace kestro::controlplane {
namespace {

using core::log::Level;
using ::testing::_;
using testing::CapturedRecord;
using testing::LogCapture;
using testing::controlplane::AnswerWith;
using testing::controlplane::AnswerWithStream;
using testing::controlplane::MockCuspCommanding;
using testing::controlplane::ready_result;

constexpr std::string_view kTarget = "kestro_controlplane::commands";
// Also the largest time-out there is: it must not wrap into a timer that is due at once.
constexpr std::uint64_t kLongTimeout = std::numeric_limits<std::uint64_t>::max();
const std::string kBroken =
    "No GetCommands prompt received from server. Assuming channel is broken.";

ControlPlaneResult<void> run_loop(CuspCommanding& client, std::uint64_t timeout) {
  asio::io_context io;
  return core::run_task(io, run_get_commands(client, "agent", timeout));
}

CommandItem command(std::int32_t number) { return CommandItem(CommandResponse{number}); }

CommandItem stream_error(StatusCode code, std::string message) {
  return CommandItem(core::unexpected(GrpcStatus{code, std::move(message), {}, {}}));
}

GrpcResult<ConfigurationResponse> configuration(std::string text) {
  return GrpcResult<ConfigurationResponse>(
      GrpcResponse<ConfigurationResponse>{{}, ConfigurationResponse{std::move(text)}, {}});
}

// A stream on which nothing ever arrives. It counts the waits in progress, so a test can tell
// that the loop's cancelled wait has really ended.
class SilentSource final : public CommandStreamSource {
 public:
  explicit SilentSource(std::shared_ptr<int> waiting) : waiting_(std::move(waiting)) {}

  asio::awaitable<std::optional<CommandItem>> next() override {
    auto waiting = waiting_;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    ++*waiting;
    struct Leave {
      int& count;
      ~Leave() { --count; }
    } leave{*waiting};
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::optional<CommandItem>();
  }

 private:
  std::shared_ptr<int> waiting_;
};

auto answer_with_source(std::unique_ptr<CommandStreamSource> source) {
  auto result = std::make_shared<GrpcResult<CommandStream>>(
      GrpcResponse<CommandStream>{{}, CommandStream(std::move(source)), {}});
  return [result](auto&&) { return ready_result(result); };
}

std::vector<CapturedRecord> loop_records(const LogCapture& logs) {
  return logs.records_for(kTarget);
}

class CommandLoop : public ::testing::Test {
 protected:
  void SetUp() override { set_connection_status_2(); }
  void TearDown() override { set_connection_status_disconnected(); }
};

TEST_F(CommandLoop, ConfigurationCommandFetchesTheConfigurationUntilTheStreamFails) {
  LogCapture logs;
  MockCuspCommanding mock;
  std::optional<GrpcRequest<CommandRequest>> opened;
  const auto items =
      std::vector<CommandItem>{command(1), stream_error(StatusCode::Unavailable, "going away")};
  auto stream = AnswerWithStream(items);
  EXPECT_CALL(mock, get_commands(_)).WillOnce([&](GrpcRequest<CommandRequest>&& r) {
    opened = r;
    return stream(r);
  });
  std::vector<GrpcRequest<ConfigurationRequest>> asked;
  EXPECT_CALL(mock, get_configuration(_)).WillOnce([&](GrpcRequest<ConfigurationRequest>&& r) {
    asked.push_back(r);
    return ready_result(configuration("cfg"));
  });

  auto result = run_loop(mock, kLongTimeout);
  ASSERT_FALSE(result);
  const std::string status =
      R"(status: Unavailable, message: "going away", details: [], metadata: {})";
  EXPECT_EQ(result.error(), ControlPlaneError::tonic_response_error(status));

  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->message.agent_assessment, "agent");
  EXPECT_TRUE(opened->metadata.empty());  // the stream has no deadline
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message.agent_assessment, "agent");
  EXPECT_EQ(asked[0].metadata.get_all("grpc-timeout"), std::vector<std::string_view>{"30000000u"});
  EXPECT_EQ(
      loop_records(logs),
      (std::vector<CapturedRecord>{
          {Level::Debug, std::string(kTarget), "GetCommands start"},
          {Level::Debug, std::string(kTarget), "GetCommands response received"},
          {Level::Debug, std::string(kTarget), "GetConfiguration start"},
          {Level::Info, std::string(kTarget),
           R"(Successfully retrieved configuration: GrpcResponse { metadata: {}, message: ConfigurationResponse { configuration: "cfg" }, extensions: )" +
               debug_string(Extensions{}) + " }"},
          {Level::Debug, std::string(kTarget), "GetCommands response received"},
      }));
  // A failed stream leaves the connection status alone.
  EXPECT_TRUE(connection_status_is_2());
}

TEST_F(CommandLoop, FailedConfigurationAndUnknownCommandsKeepTheLoopGoing) {
  LogCapture logs;
  MockCuspCommanding mock;
  EXPECT_CALL(mock, get_commands(_))
      .WillOnce(AnswerWithStream({command(1), command(0), command(7), command(1)}));
  EXPECT_CALL(mock, get_configuration(_))
      .WillOnce(AnswerWith(GrpcResult<ConfigurationResponse>(
          core::unexpected(GrpcStatus{StatusCode::Internal, "no config", {}, {}}))))
      .WillOnce(AnswerWith(configuration("second")));

  // The stream then ends without a status: the channel counts as broken.
  auto result = run_loop(mock, kLongTimeout);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ControlPlaneError::broken_channel());
  EXPECT_FALSE(connection_status_is_2());

  std::vector<CapturedRecord> above_debug;
  for (const auto& r : loop_records(logs)) {
    if (r.level != Level::Debug) {
      above_debug.push_back(r);
    }
  }
  const std::string target(kTarget);
  ASSERT_EQ(above_debug.size(), 5u);
  EXPECT_EQ(
      above_debug[0],
      (CapturedRecord{
          Level::Error, target,
          R"(Unable to get configuration: status: Internal, message: "no config", details: [], metadata: {})"}));
  EXPECT_EQ(above_debug[1],
            (CapturedRecord{Level::Info, target,
                            "Unknown command=CommandResponse { command: Unknown }"}));
  EXPECT_EQ(above_debug[2], (CapturedRecord{Level::Info, target,
                                            "Unknown command=CommandResponse { command: 7 }"}));
  EXPECT_TRUE(above_debug[3].message.starts_with("Successfully retrieved configuration: "));
  EXPECT_EQ(above_debug[4], (CapturedRecord{Level::Error, target, kBroken}));
}

TEST_F(CommandLoop, SilentStreamIsABrokenChannelAndItsWaitEnds) {
  LogCapture logs;
  MockCuspCommanding mock;
  auto waiting = std::make_shared<int>(0);
  EXPECT_CALL(mock, get_commands(_))
      .WillOnce(answer_with_source(std::make_unique<SilentSource>(waiting)));
  EXPECT_CALL(mock, get_configuration(_)).Times(0);
  auto status = subscribe_connection_status();

  auto result = run_loop(mock, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ControlPlaneError::broken_channel());
  EXPECT_EQ(status.get_and_mark_seen(), 0);
  EXPECT_EQ(*waiting, 0);
  EXPECT_EQ(loop_records(logs), (std::vector<CapturedRecord>{
                                    {Level::Debug, std::string(kTarget), "GetCommands start"},
                                    {Level::Error, std::string(kTarget), kBroken},
                                }));
}

TEST_F(CommandLoop, RefusedCallIsAResponseErrorAndLogsNothingMore) {
  LogCapture logs;
  MockCuspCommanding mock;
  EXPECT_CALL(mock, get_commands(_))
      .WillOnce(testing::controlplane::AnswerWithStreamFailure(
          GrpcStatus{StatusCode::Unauthenticated, "who?", {}, Metadata{{"x-why", "token"}}}));
  auto result = run_loop(mock, kLongTimeout);
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().message(),
      R"(Kestro: Internal error occurred. gRPC status status: Unauthenticated, message: "who?", details: [], metadata: {"x-why": "token"}.)");
  EXPECT_EQ(loop_records(logs).size(), 1u);
  EXPECT_TRUE(connection_status_is_2());
}

// With a time-out of 0 the timer is due as soon as a turn starts, while the scripted stream has a
// command ready too: which one the turn takes must vary, or one side could starve the other.
TEST_F(CommandLoop, ZeroTimeoutEndsTheLoopAndNeitherSideAlwaysWins) {
  std::size_t runs_without_command = 0;
  std::size_t runs_with_command = 0;
  for (int run = 0; run < 64; ++run) {
    MockCuspCommanding mock;
    std::size_t served = 0;
    EXPECT_CALL(mock, get_commands(_))
        .WillOnce(AnswerWithStream({command(1), command(1), command(1)}));
    EXPECT_CALL(mock, get_configuration(_)).WillRepeatedly([&](auto&&) {
      ++served;
      return ready_result(configuration("c"));
    });
    auto result = run_loop(mock, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ControlPlaneError::broken_channel());
    (served == 0 ? runs_without_command : runs_with_command) += 1;
  }
  EXPECT_GT(runs_without_command, 0u);
  EXPECT_GT(runs_with_command, 0u);
}

}  // namespace
}  // namespace kestro::controlplane
