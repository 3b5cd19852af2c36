// The session's two calls against the in-process control plane (a real grpc++ server built from
// the contract), through the production client and codec.

#include "kestro/cli/cusp_commander_session.hpp"

#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kestro/controlplane/cusp_commander_client.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::cli {
namespace {

using kestro::testing::controlplane::Answer;
using kestro::testing::controlplane::FakeControlPlane;

const PolicyQuery kQuery{R"({"network":{}})", R"({"agent":1})", R"({"workload":2})"};

class CuspCommanderSessionTest : public ::testing::Test {
 protected:
  CuspCommanderSessionTest()
      : session_(cusp_commander_session(std::make_unique<controlplane::CuspCommanderClient>(
            std::make_unique<controlplane::GrpcChannelTransport>(
                controlplane::open_cusp_commander_channel(
                    ::kestro::testing::test_runtime().executor(), fake_.address(), nullptr))))) {}

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    return core::run_task(io, std::move(task));
  }

  static Answer credentials_answer(std::string text, bool with_max_age = true) {
    kestro::CredentialsResponse response;
    response.set_credentials(std::move(text));
    Answer answer = Answer::reply(response);
    if (with_max_age) answer.headers.emplace_back("cache-control", "max-age=300");
    return answer;
  }

  FakeControlPlane fake_;
  std::unique_ptr<ControlPlaneSession> session_;
};

TEST_F(CuspCommanderSessionTest, PolicyThenCredentials) {
  kestro::PolicyResponse policy;
  policy.set_policy(kestro::testing::directive::postgres_directive().dump());
  fake_.answer("GetPolicy", Answer::reply(policy));
  fake_.answer("GetCredentials",
               credentials_answer(
                   R"({"version":"1","credentials":[{"name":"B","value":"2"},{"name":"A"}]})"));

  auto directive = run(session_->get_policy(kQuery));
  ASSERT_TRUE(directive) << directive.error().failure_line();
  EXPECT_EQ(directive->id, kestro::testing::directive::kDirectiveId);
  auto credentials = run(session_->get_credentials(kQuery, {"A", "B"}, directive->id));
  ASSERT_TRUE(credentials) << credentials.error().failure_line();
  EXPECT_EQ(*credentials, (std::vector<controlplane::Credential>{{"B", "2"}, {"A", std::nullopt}}));

  const auto policy_call = fake_.calls("GetPolicy").at(0);
  const auto policy_request = policy_call.request_as<kestro::PolicyRequest>();
  EXPECT_EQ(policy_request.client_request(), kQuery.directive_request_json);
  EXPECT_EQ(policy_request.agent_assessment(), kQuery.agent_assessment_json);
  EXPECT_EQ(policy_request.workload_assessment(), kQuery.workload_assessment_json);
  ASSERT_TRUE(policy_call.deadline);
  EXPECT_GT(*policy_call.deadline, std::chrono::system_clock::now() + std::chrono::seconds(25));
  EXPECT_LE(*policy_call.deadline, std::chrono::system_clock::now() + std::chrono::seconds(30));

  const auto credentials_call = fake_.calls("GetCredentials").at(0);
  EXPECT_EQ(credentials_call.request_as<kestro::CredentialsRequest>().credentials_request(),
            R"({"credentials":["A","B"],"directiveId":")" +
                std::string(kestro::testing::directive::kDirectiveId) + R"(","version":"1.0.0"})");
  ASSERT_TRUE(credentials_call.deadline);
}

TEST_F(CuspCommanderSessionTest, OperationFailuresCarryTheirOwnTexts) {
  fake_.answer("GetCredentials", credentials_answer("[]"));
  EXPECT_EQ(run(session_->get_credentials(kQuery, {"A", "B"}, "d")).error().failure_line(),
            "Either no Access Policy was matched or the Access Policy failed to provide the "
            "requested credential. Requested 2 credentials but received 0.");

  fake_.answer(
      "GetCredentials",
      credentials_answer(R"({"version":"1","credentials":[{"name":"A","value":"1"}]})", false));
  EXPECT_EQ(run(session_->get_credentials(kQuery, {"A"}, "d")).error().failure_line(),
            "TTL missing from gRPC header of credentials response.");

  kestro::PolicyResponse bad;
  bad.set_policy("{}");
  fake_.answer("GetPolicy", Answer::reply(bad));
  auto policy = run(session_->get_policy(kQuery));
  ASSERT_FALSE(policy);
  EXPECT_TRUE(policy.error().failure_line().starts_with("Failed to parse JSON: missing field"))
      << policy.error().failure_line();
}

}  // namespace
}  // namespace kestro::cli
