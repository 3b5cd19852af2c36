#include "kestro/testing/proxy_host/bench_control_plane.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <csignal>
#include <filesystem>

#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/controlplane/registration.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/proxy_host/control_plane_link.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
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

// ---- The program of its own, over TLS, with the host pointed at it ----

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view kProgramToken = "program-bench-secret";

// GET http://<origin>/ through the proxy at `proxy_port`, with a client's own Authorization that
// the directive must replace; the answer's status, 0 when none came.
unsigned get_through(std::uint16_t proxy_port, const std::string& origin) {
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  boost::system::error_code ec;
  client.connect({asio::ip::make_address("127.0.0.1"), proxy_port}, ec);
  if (ec) return 0;
  timeval bound{60, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  asio::write(
      client,
      asio::buffer("GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin +
                   "\r\nAuthorization: Bearer the-clients-own\r\nConnection: close\r\n\r\n"),
      ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(client, buffer, response, ec);
  return ec ? 0 : response.result_int();
}

class BenchControlPlaneProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<HostProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--token", std::string(kProgramToken),
                                 "--ca-file", ca_file_.string()},
        program_dir_, std::vector<std::string>{}, KESTRO_BENCH_CONTROL_PLANE_PATH);
    port_ = program_->next_listening_port();
    ASSERT_NE(port_, 0) << program_->standard_error();
  }

  std::vector<std::string> host_arguments() const {
    return {"--listen",        "127.0.0.1:0",
            "--control-plane", "https://127.0.0.1:" + std::to_string(port_),
            "--access-token",  std::string(kBenchAccessToken)};
  }

  const std::filesystem::path program_dir_ = temp_dir();
  const std::filesystem::path host_dir_ = temp_dir();
  const std::filesystem::path ca_file_ = program_dir_ / "bench-ca.pem";
  std::unique_ptr<HostProcess> program_;
  std::uint16_t port_ = 0;
};

TEST_F(BenchControlPlaneProgramTest, TheHostInjectsItsTokenAndItCountsEveryEvent) {
  TestHttpServer origin;
  origin.on("/", ScriptedReply::text(200, "ok"));
  auto arguments = host_arguments();
  arguments.insert(arguments.end(), {"--control-plane-roots", ca_file_.string()});
  HostProcess host(arguments, host_dir_);
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  constexpr int kRequests = 3;
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(get_through(proxy_port, authority), 200u) << host.standard_error();
  }
  const auto requests = origin.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kRequests));
  const std::string injected = "Bearer " + std::string(kProgramToken);
  for (const auto& request : requests) {
    EXPECT_EQ(request.headers.get_all("authorization"), std::vector<std::string_view>{injected});
  }

  // The host's stop sends what it queued; the program's stop then tells what it received: a
  // request and a response event per exchange, none lost.
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 0) << host.standard_error();
  program_->signal(SIGTERM);
  const auto last_words = program_->next_address("signal ");
  ASSERT_TRUE(last_words.has_value()) << program_->standard_error();
  EXPECT_NE(last_words->find("received " + std::to_string(2 * kRequests) + " events in "),
            std::string::npos)
      << *last_words;
  EXPECT_EQ(program_->wait(), 0) << program_->standard_error();
  EXPECT_FALSE(std::filesystem::exists(ca_file_));
}

// The certificate is a throw-away CA's: a host that is not told to trust it gets no directive
// from it, and forwards its client's request as it came, with no credential.
TEST_F(BenchControlPlaneProgramTest, AHostThatDoesNotTrustItsCaInjectsNothing) {
  TestHttpServer origin;
  origin.on("/", ScriptedReply::text(200, "ok"));
  HostProcess host(host_arguments(), host_dir_);
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();
  get_through(proxy_port, "127.0.0.1:" + std::to_string(origin.port()));
  for (const auto& request : origin.requests()) {
    EXPECT_EQ(request.headers.get_all("authorization"),
              std::vector<std::string_view>{"Bearer the-clients-own"});
  }
  EXPECT_NE(host.standard_error().find("certificate verify failed"), std::string::npos)
      << host.standard_error();
}

}  // namespace
}  // namespace kestro::testing::proxy_host
