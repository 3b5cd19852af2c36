#include "kestro/testing/proxy_host/bench_control_plane.hpp"

#include <gtest/gtest.h>

#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/controlplane/registration.hpp"
#include "kestro/testing/proxy_host/control_plane_link.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::testing::proxy_host {
namespace {

constexpr std::string_view kDirectiveRequest =
    R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":40000,)"
    R"("targetHost":"orders.internal.test","targetPort":8443,"transportProtocol":"TCP"},)"
    R"("version":"1.0.0"})";

// The engine's own client, over the connection record the host fills, against the bench.
class BenchControlPlaneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bench_ = new BenchControlPlane("bench-secret");
    ASSERT_NE(bench_->port(), 0);
    run(register_control_plane(open_plain_control_plane_channel(
                                   ::kestro::testing::test_runtime().executor(), bench_->address()),
                               given_access_token(std::string(kBenchAccessToken))));
  }
  static void TearDownTestSuite() {
    delete bench_;
    bench_ = nullptr;
  }

  static BenchControlPlane* bench_;
  std::shared_ptr<::kestro::controlplane::ControlPlaneClient> client_ =
      ::kestro::controlplane::make_grpc_control_plane_client();
};

BenchControlPlane* BenchControlPlaneTest::bench_ = nullptr;

TEST_F(BenchControlPlaneTest, TheAgentCountsAsRegistered) {
  ::kestro::controlplane::ConnectionStateRegistrationChecker checker;
  EXPECT_TRUE(run(checker.agent_proxy_is_registered()));
}

TEST_F(BenchControlPlaneTest, AnswersADirectiveForTheRequestedTarget) {
  auto answer = run(client_->get_directive(std::string(kDirectiveRequest), "{}", "{}"));
  ASSERT_TRUE(answer) << answer.error().message();
  const auto& endpoint = answer->directive.server_workload.service_endpoint;
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->host, "orders.internal.test");
  EXPECT_EQ(endpoint->port, 8443);
  EXPECT_FALSE(endpoint->tls);
  EXPECT_EQ(answer->lifetime, std::optional<std::uint32_t>(kBenchMaxAgeSeconds));

  const auto filters = answer->directive.http_filters();
  ASSERT_TRUE(filters.has_value());
  ASSERT_EQ(filters->header_filters.size(), 1u);
  EXPECT_EQ(filters->header_filters[0].field_name, "Authorization");
  EXPECT_EQ(filters->header_filters[0].field_value, "Bearer $BENCH_TOKEN");
  EXPECT_EQ(filters->header_filters[0].action, types::InjectAction::kReplace);
}

TEST_F(BenchControlPlaneTest, AnswersTheBenchTokenAsTheCredential) {
  auto directive = run(client_->get_directive(std::string(kDirectiveRequest), "{}", "{}"));
  ASSERT_TRUE(directive) << directive.error().message();
  auto answer = run(client_->get_credentials(std::string(kDirectiveRequest), "{}", "{}",
                                             directive->directive.id,
                                             {std::string(kBenchCredentialName)}, nullptr));
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->credentials.size(), 1u);
  EXPECT_EQ(answer->credentials[0].name, kBenchCredentialName);
  EXPECT_EQ(answer->credentials[0].value, std::optional<std::string>("bench-secret"));
  EXPECT_EQ(answer->lifetime, static_cast<std::uint32_t>(kBenchMaxAgeSeconds));
}

TEST_F(BenchControlPlaneTest, AcceptsEventReports) {
  auto reported = run(client_->report_events({R"({"event":"access"})"}));
  EXPECT_TRUE(reported) << reported.error().message();
}

TEST(BenchAnswer, RefusesACallWithoutTheBenchAccessToken) {
  controlplane::RecordedCall call;
  call.method = "GetPolicy";
  call.metadata = {{"authorization", "Bearer another-token"}};
  const auto answer = bench_answer(call, "bench-secret");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
