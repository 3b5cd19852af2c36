#include "kestro/controlplane/registration.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "kestro/controlplane/connection/build_settings.hpp"
#include "kestro/controlplane/connection/connection_state.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/controlplane/registration_mocks.hpp"
#include "kestro/testing/controlplane/tokens.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using kestro::testing::ScriptedReply;
using kestro::testing::TestHttpServer;
using Level = core::log::Level;

constexpr std::string_view kTarget = "kestro_controlplane::registration";

TEST(RegistrationUrl, BuiltFromTheIdentityUrl) {
  EXPECT_EQ(registration_url("T", "D"), "https://T.api.D/api/agents");
  struct Case {
    std::string text;
    std::optional<TenantAndBaseDomain> match;
  };
  const Case cases[] = {
      {"https://acme.id.kestro.cloud", TenantAndBaseDomain{"acme", "kestro.cloud"}},
      {"https://acme.id.kestro.cloud/", TenantAndBaseDomain{"acme", "kestro.cloud/"}},
      {"https://a.b.id.c.id.d", TenantAndBaseDomain{"a.b", "c.id.d"}},
      // Any character may follow ".id".
      {"https://acme.idXexample.com", TenantAndBaseDomain{"acme", "example.com"}},
      {"https://acme.id.", TenantAndBaseDomain{"acme", ""}},
      {"https://acme.id", std::nullopt},
      {"acme.id.kestro.cloud", std::nullopt},
      // The rest of the line only.
      {"https://acme.id.kestro.cloud\nmore", TenantAndBaseDomain{"acme", "kestro.cloud"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(match_tenant_pattern(c.text), c.match);
  }
  auto slash = *match_tenant_pattern("https://acme.id.kestro.cloud/");
  EXPECT_EQ(registration_url(slash.tenant, slash.base_domain),
            "https://acme.api.kestro.cloud//api/agents");
}

TEST(RegistrationBody, CarriesRevisionAndVersion) {
  EXPECT_EQ(registration_body(), R"({"assessment":{"gitSha":")" +
                                     std::string(connection::kBuildGitSha) +
                                     R"(","version":"1.24.3276"},"id":0})");
}

// Registration against a loopback HTTPS server whose CA comes from `root_store_filepath`.
class Registration : public ::testing::Test {
 protected:
  Registration()
      : server_(ca_.issue_server()),
        token_(kestro::testing::controlplane::fake_token_values(1, 1)) {
    dir_ = fs::temp_directory_path() /
           ("kestro-registration-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ca_path_ = (dir_ / "ca.pem").string();
    std::ofstream(ca_path_) << ca_.certificate_pem();
    root_store_ = ca_path_;
    token_.inner.access_token = "registration-token";
  }
  ~Registration() override { fs::remove_all(dir_); }

  core::Result<void> register_at(const std::string& url, std::chrono::nanoseconds timeout = 5s) {
    AgentProxyRegistrant registrant([this] {
      auto args = std::make_shared<types::AgentProxyExternalArgs>();
      args->root_store_filepath = root_store_;
      return std::shared_ptr<const types::AgentProxyExternalArgs>(args);
    });
    asio::io_context io;
    return core::run_task(io, registrant.register_agent(url, token_, timeout));
  }

  std::string failure(const std::string& url, std::chrono::nanoseconds timeout = 5s) {
    auto result = register_at(url, timeout);
    return result ? "<ok>" : result.error().message();
  }

  LogCapture logs_;
  kestro::testing::TestCa ca_;
  TestHttpServer server_;
  connection::ValidatedToken token_;
  fs::path dir_;
  std::string ca_path_;
  std::optional<std::string> root_store_;
};

TEST_F(Registration, SuccessSendsOneAuthorizedPost) {
  server_.on("/api/agents", ScriptedReply::text(201, "created"));
  EXPECT_EQ(failure(server_.url("/api/agents")), "<ok>");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/agents");
  EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer registration-token");
  EXPECT_EQ(requests[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, registration_body());
  EXPECT_EQ(logs_.records_for(kTarget),
            (std::vector<CapturedRecord>{
                {Level::Info, std::string(kTarget), "Attempting to register the Agent Proxy"}}));
}

TEST_F(Registration, SuccessLeavesTheBodyUnread) {
  // A body that never finishes would fail any read of it.
  ScriptedReply stalled = ScriptedReply::text(201, "never finished");
  stalled.stall_after_body_bytes = 3;
  server_.on("/api/agents", stalled);
  EXPECT_EQ(failure(server_.url("/api/agents"), 500ms), "<ok>");
}

TEST_F(Registration, NonSuccessStatusLogsTheBodyWhenWarnIsOn) {
  server_.on("/api/agents",
             ScriptedReply::text(403, "caf\xe9 denied", "text/plain; charset=latin1"));
  EXPECT_EQ(failure(server_.url("/api/agents")), "non-success status code from Kestro Cloud");
  EXPECT_EQ(logs_.records_for(kTarget).back(),
            (CapturedRecord{Level::Warn, std::string(kTarget),
                            "Registration unsuccessful: 403 Forbidden caf\xc3\xa9 denied"}));
}

// The body is read only for the warn record: with warn off a stalled body is never waited for,
// with warn on its read failure is the result.
TEST_F(Registration, BodyIsReadOnlyForTheWarnRecord) {
  ScriptedReply stalled = ScriptedReply::text(500, "never finished");
  stalled.stall_after_body_bytes = 3;
  server_.on("/api/agents", stalled);

  auto result = register_at(server_.url("/api/agents"), 500ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "error reading a body from connection");
  EXPECT_FALSE(logs_.contains(Level::Warn, kTarget, "Registration unsuccessful: "));

  // Turn warn records off for the process (the capture logger would take everything).
  auto& max_level = core::log::detail::g_max_level;
  const auto saved = max_level.load();
  max_level.store(static_cast<std::uint8_t>(core::log::LevelFilter::Error));
  // Reading the stalled body would end in the read error instead.
  auto quiet = failure(server_.url("/api/agents"), 500ms);
  max_level.store(saved);
  EXPECT_EQ(quiet, "non-success status code from Kestro Cloud");
}

TEST_F(Registration, CertificateFileFailures) {
  root_store_ = (dir_ / "missing.pem").string();
  EXPECT_EQ(failure(server_.url("/api/agents")),
            "Failed to load certificate for registration: No such file or directory");
  std::ofstream(dir_ / "junk.pem") << "junk";
  root_store_ = (dir_ / "junk.pem").string();
  // The bytes load; the HTTPS client refuses them when it is built.
  auto junk = failure(server_.url("/api/agents"));
  EXPECT_NE(junk, "<ok>");
  EXPECT_EQ(junk.find("Failed to load certificate"), std::string::npos);
  EXPECT_TRUE(server_.requests().empty());

  // Without the extra root the test CA is not trusted.
  root_store_.reset();
  auto untrusted = failure(server_.url("/api/agents"));
  EXPECT_TRUE(
      untrusted.starts_with("Error when attempting to register the Agent Proxy: error "
                            "sending request for url (" +
                            server_.url("/api/agents") + ")"))
      << untrusted;
}

TEST_F(Registration, SendingFailuresAndRedirects) {
  EXPECT_EQ(failure("http://127.0.0.1:1/api/agents"),
            "Error when attempting to register the Agent Proxy: error sending request for url "
            "(http://127.0.0.1:1/api/agents); tcp connect error; Connection refused");

  // A redirect to another origin does not carry the bearer token along.
  TestHttpServer first;
  TestHttpServer second;
  first.on("/api/agents", ScriptedReply::redirect(307, second.url("/api/agents")));
  second.on("/api/agents", ScriptedReply::text(200, ""));
  EXPECT_EQ(failure(first.url("/api/agents")), "<ok>");
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(first.requests()[0].headers.get("authorization"), "Bearer registration-token");
  EXPECT_FALSE(second.requests()[0].headers.contains("authorization"));
  EXPECT_EQ(second.requests()[0].body, registration_body());
}

// A registrant that finishes only when the clock is advanced, recording start and end.
class SlowRegistrant final : public Registrant {
 public:
  SlowRegistrant(core::ManualClock& clock, std::vector<std::string>& events)
      : clock_(clock), events_(events) {}
  asio::awaitable<core::Result<void>> register_agent(std::string url,
                                                     const connection::ValidatedToken&,
                                                     std::chrono::nanoseconds) override {
    events_.push_back("start " + url);
    co_await clock_.sleep_for(1s);
    events_.push_back("end " + url);
    co_return core::fail("from " + url);
  }

 private:
  core::ManualClock& clock_;
  std::vector<std::string>& events_;
};

TEST(SharedRegistrant, RegistrationsNeverOverlap) {
  core::ManualClock clock;
  std::vector<std::string> events;
  SharedRegistrant shared(std::make_unique<SlowRegistrant>(clock, events));
  SharedRegistrant copy = shared;
  auto token = kestro::testing::controlplane::fake_token_values(1, 1);
  asio::io_context io;
  std::vector<std::string> results;
  for (auto* registrant : {&shared, &copy}) {
    std::string url = registrant == &shared ? "a" : "b";
    asio::co_spawn(
        io,
        [registrant, url, &token, &results]() -> asio::awaitable<void> {
          auto result = co_await registrant->register_agent(url, token, 1s);
          results.push_back(result.error().message());
        },
        asio::detached);
  }
  core::run_until_idle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"start a"}));
  clock.advance(1s);
  core::run_until_idle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "end a", "start b"}));
  clock.advance(1s);
  core::run_until_idle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "end a", "start b", "end b"}));
  EXPECT_EQ(results, (std::vector<std::string>{"from a", "from b"}));
}

TEST(RegistrationCheck, AllThreeFieldsMustBePresent) {
  asio::io_context io;
  auto checker = default_registration_checker();
  auto check = [&] { return core::run_task(io, checker->agent_proxy_is_registered()); };
  auto edit = [&](auto change) {
    core::run_task(io, [](auto change) -> asio::awaitable<void> {
      auto state = co_await connection::lock_control_plane_connection();
      change(*state);
    }(change));
  };
  edit([](connection::ConnectionState& s) { s = connection::ConnectionState{}; });
  EXPECT_FALSE(check());
  edit([](connection::ConnectionState& s) {
    s.token = kestro::testing::controlplane::fake_token_values(1, 1);
  });
  EXPECT_FALSE(check());
  edit([](connection::ConnectionState& s) { s.registration = connection::RegistrationDetails{}; });
  EXPECT_FALSE(check());
  // Only the presence of a transport is tested, so a stand-in handle serves.
  auto stand_in = std::make_shared<int>(0);
  edit([&](connection::ConnectionState& s) {
    s.transport = std::shared_ptr<connection::BearerTokenInjector>(
        stand_in, reinterpret_cast<connection::BearerTokenInjector*>(stand_in.get()));
  });
  EXPECT_TRUE(check());
  edit([](connection::ConnectionState& s) { s.token.reset(); });
  EXPECT_FALSE(check());
  edit([](connection::ConnectionState& s) { s = connection::ConnectionState{}; });
}

TEST(RegistrationMocks, AnswerThroughTheirActions) {
  using ::testing::_;
  kestro::testing::controlplane::MockRegistrant registrant;
  kestro::testing::controlplane::MockRegistrationChecking checker;
  EXPECT_CALL(registrant, register_agent("u", _, _))
      .WillOnce(kestro::testing::controlplane::RegisterResult(core::fail("nope")));
  EXPECT_CALL(checker, agent_proxy_is_registered())
      .WillOnce(kestro::testing::controlplane::IsRegistered(true));
  asio::io_context io;
  auto token = kestro::testing::controlplane::fake_token_values(1, 1);
  EXPECT_EQ(core::run_task(io, registrant.register_agent("u", token, 1s)).error().message(),
            "nope");
  EXPECT_TRUE(core::run_task(io, checker.agent_proxy_is_registered()));
}

}  // namespace
}  // namespace kestro::controlplane
