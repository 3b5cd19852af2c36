// The real kestro_agent_cli against the local identity service and control plane. The program
// sends its requests to fixed names ("https://<tenant>.id.<domain>", "https://<tenant>.ec.<domain>"
// on port 443), so the test runs in a network namespace of its own whose /etc/hosts maps those
// names to loopback addresses, and the program trusts the test CA through SSL_CERT_FILE.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "kestro.pb.h"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/services/child_process.hpp"
#include "kestro/testing/services/local_services.hpp"
#include "kestro/testing/services/private_network.hpp"

namespace kestro::testing::services {
namespace {

constexpr std::string_view kTenant = "acme";
constexpr std::string_view kIdentityAddress = "127.0.0.2";
constexpr std::string_view kControlPlaneAddress = "127.0.0.3";
constexpr std::string_view kClientId =
    "kestro:demo:acme:identity:oidc_id_token:6f1c2a9e-3b4d-4e8f-9a0b-1c2d3e4f5a6b";

std::string last_line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  const auto newline = text.rfind('\n');
  return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

class EndToEndTest : public ::testing::Test {
 protected:
  // Once per process, before any thread starts: every thread and child started later shares
  // the private network.
  static void SetUpTestSuite() {
    const std::string tenant(kTenant);
    auto entered =
        enter_private_network({{tenant + ".id.kestro.cloud", std::string(kIdentityAddress)},
                               {tenant + ".ec.kestro.cloud", std::string(kControlPlaneAddress)}});
    if (!entered) {
      unavailable_ = new std::string(entered.error().failure_line());
    }
  }

  void SetUp() override {
    if (unavailable_ != nullptr) {
      GTEST_SKIP() << "needs a private network and mount namespace (root, unshare allowed): "
                   << *unavailable_;
    }
  }

  void TearDown() override {
    if (!ca_file_.empty()) {
      ::unlink(ca_file_.c_str());
    }
  }

  void start(LocalServicesOptions options) {
    options.tenant = std::string(kTenant);
    options.identity_address = std::string(kIdentityAddress);
    options.control_plane_address = std::string(kControlPlaneAddress);
    auto started = LocalServices::start(std::move(options));
    ASSERT_TRUE(started) << started.error().failure_line();
    services_ = std::move(*started);
    if (!ca_file_.empty()) {
      ::unlink(ca_file_.c_str());
    }
    char path[] = "/tmp/kestro-e2e-ca-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ca_file_ = path;
    std::ofstream(ca_file_) << services_->ca_pem();
  }

  ChildOutcome run_cli(std::string credential_names) {
    const std::vector<std::string> arguments = {
        "credentials",
        "get",
        "--client-id",
        std::string(kClientId),
        "--id-token",
        "local.identity.token",
        "--server-workload-host",
        std::string(kestro::testing::directive::kPostgresHost),
        "--server-workload-port",
        "5432",
        "--credential-names",
        std::move(credential_names),
    };
    // A bare environment: the test CA is the only root, and nothing of the caller's leaks in.
    const std::vector<std::string> environment = {"PATH=/usr/bin:/bin",
                                                  "SSL_CERT_FILE=" + ca_file_};
    auto outcome = run_child(KESTRO_AGENT_CLI_PATH, arguments, environment);
    EXPECT_TRUE(outcome) << outcome.error().failure_line();
    return outcome ? std::move(*outcome) : ChildOutcome{};
  }

  static inline std::string* unavailable_ = nullptr;
  std::unique_ptr<LocalServices> services_;
  std::string ca_file_;
};

TEST_F(EndToEndTest, PrintsTheCredentialsInTheOrderTheControlPlaneReturnedThem) {
  LocalServicesOptions options;
  options.credentials_answer = CredentialsAnswer::kReversed;
  start(std::move(options));
  const auto started = std::chrono::system_clock::now();
  const ChildOutcome outcome = run_cli("A,B");
  const auto ended = std::chrono::system_clock::now();

  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "export B='local secret of B'\nexport A='local secret of A'\n");

  // One token request, then the issuer's key set.
  const auto requests = services_->identity().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/connect/token");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/.well-known/openid-configuration/jwks");
  const auto tokens = services_->identity().issued_tokens();
  ASSERT_EQ(tokens.size(), 1u);

  // GetPolicy then GetCredentials, each with exactly the issued token and a 30-second deadline.
  const auto calls = services_->control_plane().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GetPolicy");
  EXPECT_EQ(calls[1].method, "GetCredentials");
  for (const auto& call : calls) {
    EXPECT_EQ(call.headers("authorization"), std::vector<std::string>{"Bearer " + tokens[0]})
        << call.method;
    // The server rebuilds the deadline from the relative "grpc-timeout" on its own clocks, which
    // can put it some tens of milliseconds off; a second either way still tells 30 s apart.
    ASSERT_TRUE(call.deadline) << call.method;
    EXPECT_GE(*call.deadline, started + std::chrono::seconds(29)) << call.method;
    EXPECT_LE(*call.deadline, ended + std::chrono::seconds(31)) << call.method;
  }

  const std::string directive_request =
      R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":16383,)"
      R"("targetHost":"orders-db.internal.example.com","targetPort":5432,)"
      R"("transportProtocol":"TCP"},"version":"1.0.0"})";
  const auto policy = calls[0].request_as<kestro::PolicyRequest>();
  const auto credentials = calls[1].request_as<kestro::CredentialsRequest>();
  EXPECT_EQ(policy.client_request(), directive_request);
  EXPECT_EQ(credentials.client_request(), directive_request);
  EXPECT_EQ(credentials.credentials_request(),
            R"({"credentials":["A","B"],"directiveId":")" +
                std::string(kestro::testing::directive::kDirectiveId) + R"(","version":"1.0.0"})");
  // The assessments are gathered once and written afresh for each call.
  EXPECT_FALSE(policy.agent_assessment().empty());
  EXPECT_EQ(credentials.agent_assessment(), policy.agent_assessment());
  EXPECT_EQ(credentials.workload_assessment(), policy.workload_assessment());
}

TEST_F(EndToEndTest, FailuresEndWithTheirLineAndStatusOne) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> token_failure_status;
    CredentialsAnswer credentials_answer;
    std::string line;
    std::size_t control_plane_calls;
  };
  const std::vector<Case> cases = {
      {"token refused", 401, CredentialsAnswer::kInRequestedOrder,
       "Failed to obtain access token. HTTP response status: 401 Unauthorized. Server error: "
       "invalid_client.",
       0},
      {"no cache-control", std::nullopt, CredentialsAnswer::kWithoutCacheControl,
       "TTL missing from gRPC header of credentials response.", 2},
      {"empty list", std::nullopt, CredentialsAnswer::kEmptyList,
       "Either no Access Policy was matched or the Access Policy failed to provide the requested "
       "credential. Requested 2 credentials but received 0.",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services_.reset();
    LocalServicesOptions options;
    options.token_failure_status = c.token_failure_status;
    options.credentials_answer = c.credentials_answer;
    start(std::move(options));
    const ChildOutcome outcome = run_cli("A,B");
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(last_line(outcome.err), c.line) << outcome.err;
    EXPECT_EQ(services_->control_plane().calls().size(), c.control_plane_calls);
  }
}

}  // namespace
}  // namespace kestro::testing::services
