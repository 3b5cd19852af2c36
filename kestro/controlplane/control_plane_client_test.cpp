#include "kestro/controlplane/control_plane_client.hpp"

#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>

#include "kestro/controlplane/connection/bearer_token_injector.hpp"
#include "kestro/controlplane/connection/connection_state.hpp"
#include "kestro/controlplane/connection_status.hpp"
#include "kestro/controlplane/cusp_commander_client.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/controlplane/mock_control_plane_client.hpp"
#include "kestro/testing/controlplane/tokens.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::controlplane {
namespace {

using core::log::Level;
using ::testing::_;
using testing::LogCapture;
using testing::controlplane::Answer;
using testing::controlplane::FakeControlPlane;
using testing::controlplane::StreamFeed;

constexpr std::string_view kClientTarget = "kestro_controlplane::control_plane_client";
constexpr std::string_view kDirective =
    R"({"version":"1.0.0","id":"d1","issuedAt":"","expirationTime":"t","targetWorkload":{"action":"forward"}})";

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  return core::run_task(io, std::move(task));
}

asio::awaitable<void> store_transport(std::shared_ptr<connection::BearerTokenInjector> transport) {
  auto state = co_await connection::lock_control_plane_connection();
  state->transport = std::move(transport);
}

kestro::CommandResponse command(int number) {
  kestro::CommandResponse m;
  m.set_command(static_cast<kestro::Command>(number));
  return m;
}

// The process-wide connection record is shared by every test: each test starts and ends without a
// stored transport.
class GrpcControlPlaneClientTest : public ::testing::Test {
 protected:
  void SetUp() override { run(store_transport(nullptr)); }
  void TearDown() override {
    run(store_transport(nullptr));
    set_connection_status_disconnected();
  }

  // Stores a transport over a plain channel to the fake control plane, sending `token`.
  void connect(const connection::ValidatedToken& token) {
    run(store_transport(std::make_shared<connection::BearerTokenInjector>(
        open_cusp_commander_channel(::kestro::testing::test_runtime().executor(), fake_.address(),
                                    nullptr),
        connection::fixed_token_manager(token))));
  }

  FakeControlPlane fake_;
  GrpcControlPlaneClient client_;
};

TEST_F(GrpcControlPlaneClientTest, WithoutAChannelEveryOperationFailsWithItsContext) {
  using Op = std::function<ControlPlaneResult<void>(ControlPlaneClient&)>;
  // Only the error matters here; the answers are reduced to it.
  auto drop_value = [](auto result) {
    return result ? ControlPlaneResult<void>()
                  : ControlPlaneResult<void>(core::unexpected(result.error()));
  };
  const std::vector<std::pair<Op, std::string>> cases = {
      {[](ControlPlaneClient& c) { return run(c.get_commands("a", 5)); },
       "Unable to get commands."},
      {[&](ControlPlaneClient& c) {
         return drop_value(run(c.get_credentials("c", "w", "a", "d", {"A"}, nullptr)));
       },
       "Unable to get credentials."},
      {[&](ControlPlaneClient& c) {
         return drop_value(run(c.get_certificate("c", "w", "a", "csr")));
       },
       "Unable to get certificate."},
      {[&](ControlPlaneClient& c) { return drop_value(run(c.get_directive("c", "w", "a"))); },
       "Unable to get directive."},
      {[](ControlPlaneClient& c) { return run(c.report_events({"{}"})); },
       "Unable to report events."},
  };
  for (const auto& [op, context] : cases) {
    LogCapture logs;
    auto result = op(client_);
    ASSERT_FALSE(result) << context;
    EXPECT_EQ(result.error(), ControlPlaneError::no_control_plane_client_available(context));
    const std::string message = "No control plane client. " + context;
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(
        logs.records_for(kClientTarget),
        (std::vector<testing::CapturedRecord>{{Level::Warn, std::string(kClientTarget), message}}));
    EXPECT_TRUE(logs.records_for("kestro_controlplane::commands").empty()) << context;
  }
  EXPECT_TRUE(fake_.calls().empty());

  auto acquired = run(acquire_cusp_commander());
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error(), ControlPlaneError::no_control_plane_client_available());
}

TEST_F(GrpcControlPlaneClientTest, DirectiveRoundTripCarriesOneBearerToken) {
  const auto token = testing::controlplane::sign_test_token("https://id.example.test", "t", 3600);
  connect(token);
  kestro::PolicyResponse policy;
  policy.set_policy(std::string(kDirective));
  Answer answer = Answer::reply(policy);
  answer.headers = {{"cache-control", "max-age=90"}};
  fake_.answer("GetPolicy", answer);

  LogCapture logs;
  auto shared = make_grpc_control_plane_client();
  auto result = run(shared->get_directive("client", "workload", "agent"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->directive.id, "d1");
  EXPECT_EQ(result->lifetime, 90u);
  EXPECT_TRUE(logs.records_for(kClientTarget).empty());

  const auto calls = fake_.calls("GetPolicy");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers("authorization"),
            std::vector<std::string>{"Bearer " + token.inner.access_token});
  const auto request = calls[0].request_as<kestro::PolicyRequest>();
  EXPECT_EQ(request.client_request(), "client");
  EXPECT_EQ(request.workload_assessment(), "workload");
  EXPECT_EQ(request.agent_assessment(), "agent");
  ASSERT_TRUE(calls[0].deadline);
}

TEST_F(GrpcControlPlaneClientTest, CommandLoopOverTheSharedChannel) {
  const auto token = testing::controlplane::sign_test_token("https://id.example.test", "t", 3600);
  connect(token);
  auto feed = std::make_shared<StreamFeed>();
  Answer open;
  open.feed = feed;
  fake_.answer("GetCommands", open);
  kestro::ConfigurationResponse configuration;
  configuration.set_configuration("cfg");
  fake_.answer("GetConfiguration", Answer::reply(configuration));
  feed->push(command(1));
  feed->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "bye"));

  auto result = run(client_.get_commands("agent", 3600));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ControlPlaneError::Kind::TonicResponseError);
  EXPECT_TRUE(result.error().text()->starts_with(R"(status: Unavailable, message: "bye")"))
      << result.error().message();

  const auto streams = fake_.calls("GetCommands");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].request_as<kestro::CommandRequest>().agent_assessment(), "agent");
  EXPECT_FALSE(streams[0].deadline);
  const auto configurations = fake_.calls("GetConfiguration");
  ASSERT_EQ(configurations.size(), 1u);
  EXPECT_EQ(configurations[0].request_as<kestro::ConfigurationRequest>().agent_assessment(),
            "agent");
  ASSERT_TRUE(configurations[0].deadline);
  EXPECT_GT(*configurations[0].deadline,
            std::chrono::system_clock::now() + std::chrono::seconds(20));
  EXPECT_LE(*configurations[0].deadline,
            std::chrono::system_clock::now() + std::chrono::seconds(31));
  for (const auto& call : fake_.calls()) {
    EXPECT_EQ(call.headers("authorization").size(), 1u) << call.method;
  }
}

TEST_F(GrpcControlPlaneClientTest, SilentCommandStreamEndsTheLoopAndTheCall) {
  connect(testing::controlplane::sign_test_token("https://id.example.test", "t", 3600));
  Answer open;
  open.feed = std::make_shared<StreamFeed>();  // never pushed to
  fake_.answer("GetCommands", open);
  set_connection_status_2();

  LogCapture logs;
  auto result = run(client_.get_commands("agent", 0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ControlPlaneError::broken_channel());
  EXPECT_FALSE(connection_status_is_2());
  EXPECT_TRUE(logs.contains(Level::Error, "kestro_controlplane::commands",
                            ControlPlaneError::broken_channel().message()));
  // Dropping the stream cancels the call on the server's side too.
  EXPECT_TRUE(fake_.wait_until_idle());
}

TEST(MockControlPlaneClient, ConfiguredThenShared) {
  auto mock = std::make_unique<testing::controlplane::MockControlPlaneClient>();
  EXPECT_CALL(*mock, get_certificate("c", "w", "a", "csr"))
      .WillOnce(testing::controlplane::AnswerWithResult(ControlPlaneResult<std::string>("CHAIN")));
  EXPECT_CALL(*mock, report_events(_))
      .WillOnce(testing::controlplane::AnswerWithResult(
          ControlPlaneResult<void>(core::unexpected(ControlPlaneError::broken_channel()))));
  std::shared_ptr<ControlPlaneClient> shared =
      testing::controlplane::share_control_plane_client(std::move(mock));
  auto chain = run(shared->get_certificate("c", "w", "a", "csr"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, "CHAIN");
  EXPECT_EQ(run(shared->report_events({})).error(), ControlPlaneError::broken_channel());
}

}  // namespace
}  // namespace kestro::controlplane
