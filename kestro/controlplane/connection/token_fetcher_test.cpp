#include "kestro/controlplane/connection/token_fetcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kestro/controlplane/connection/build_settings.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/controlplane/tokens.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"

namespace kestro::controlplane::connection {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using kestro::testing::ScriptedReply;
using kestro::testing::TestHttpServer;
using Level = core::log::Level;

constexpr std::string_view kTarget = "kestro_controlplane::connection::token";

TEST(TokenUrl, ReplacesOnlyThePath) {
  struct Case {
    std::string address;
    std::string expected;
  };
  const Case cases[] = {
      {"https://ac.example:8443/a/b/c?x=1&y=2", "https://ac.example:8443/api/token?x=1&y=2"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/api/token"},
      {"https://ac.example/old#frag", "https://ac.example/api/token#frag"},
      {"https://user:pw@ac.example/p?", "https://user:pw@ac.example/api/token?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(token_url(*net::Url::parse(c.address)).href(), c.expected);
  }
}

class AgentControllerFetch : public ::testing::Test {
 protected:
  AgentControllerFetch()
      : clock_(std::make_shared<core::ManualClock>(core::Clock::SystemTime(1'800'000'000s))),
        issuer_("https://t1.id." + std::string(kProductionIssuerDomain)) {}

  AgentControllerTokenFetcher fetcher() {
    JwksFetch fetch =
        [this](std::string issuer,
               std::chrono::milliseconds timeout) -> asio::awaitable<core::Result<nlohmann::json>> {
      jwks_requests_.push_back(issuer);
      EXPECT_EQ(timeout, 3s);
      co_return nlohmann::json{{"keys", {key_.public_jwk("kid-1")}}};
    };
    return AgentControllerTokenFetcher(token_url(*net::Url::parse(server_.url("/"))).href(), fetch,
                                       clock_);
  }

  core::Result<ValidatedToken> fetch() {
    asio::io_context io;
    auto f = fetcher();
    return core::run_task(io, f.fetch_token());
  }

  std::string fetch_failure() {
    auto result = fetch();
    return result ? "<ok>" : result.error().message();
  }

  std::string signed_token(std::int64_t lifetime = 3600) {
    JwtHeader header;
    header.alg = JwsAlgorithm::ES256;
    header.kid = "kid-1";
    return kestro::testing::controlplane::sign_token(
        key_, header, Claims{std::nullopt, issuer_, "t1", unix_seconds(*clock_) + lifetime});
  }

  std::string answer(const std::string& access_token, std::int64_t updated_at = 5) {
    return R"({"token":{"accessToken":")" + access_token +
           R"(","tokenType":"Bearer","expiresIn":3600,"updatedAt":)" + std::to_string(updated_at) +
           "}}";
  }

  std::vector<CapturedRecord> token_logs() const { return logs_.records_for(kTarget); }

  LogCapture logs_;
  TestHttpServer server_;
  std::shared_ptr<core::ManualClock> clock_;
  std::string issuer_;
  SigningKey key_ = kestro::testing::controlplane::generate_signing_key(KeyKind::EcP256);
  std::vector<std::string> jwks_requests_;
};

TEST_F(AgentControllerFetch, ValidTokenIsValidatedAndStampedWithTheFetchTime) {
  auto token = signed_token();
  server_.on("/api/token", ScriptedReply::text(200, answer(token), "application/json"));
  auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->inner, UnvalidatedToken(token, "Bearer", 3600, 1'800'000'000));
  EXPECT_EQ(fetched->claims.tenant, "t1");
  EXPECT_EQ(jwks_requests_, std::vector<std::string>{issuer_});

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/token");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.get("x-kestro-agentproxy"), "1.24.3276");
  EXPECT_EQ(requests[0].headers.get("user-agent"), "KestroAgentProxy/1.24.3276");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));

  EXPECT_EQ(token_logs(),
            (std::vector<CapturedRecord>{
                {Level::Info, std::string(kTarget), "Fetching Kestro token."},
                {Level::Info, std::string(kTarget), "Finished fetching Kestro token."},
            }));
}

TEST_F(AgentControllerFetch, AnswersWithoutATokenFailAfterTheFinishedLine) {
  for (std::string body : {"{}", R"({"token":null})", " {\"token\" : null}\r\n"}) {
    SCOPED_TRACE(body);
    logs_.clear();
    server_.enqueue(ScriptedReply::text(200, body, "application/json"));
    EXPECT_EQ(fetch_failure(), "Response doesn't have a token!");
    EXPECT_EQ(token_logs().back(), (CapturedRecord{Level::Info, std::string(kTarget),
                                                   "Finished fetching Kestro token."}));
  }
  EXPECT_TRUE(jwks_requests_.empty());
}

TEST_F(AgentControllerFetch, StatusOtherThan200Fails) {
  for (std::uint16_t status : {204, 201, 503}) {
    SCOPED_TRACE(status);
    logs_.clear();
    server_.enqueue(ScriptedReply::text(status, status == 204 ? "" : answer(signed_token())));
    EXPECT_EQ(fetch_failure(), "Get token call failed");
    auto expected_status = status == 204   ? "204 No Content"
                           : status == 201 ? "201 Created"
                                           : "503 Service Unavailable";
    EXPECT_EQ(token_logs(),
              (std::vector<CapturedRecord>{
                  {Level::Info, std::string(kTarget), "Fetching Kestro token."},
                  {Level::Error, std::string(kTarget),
                   "Unable to fetch a token from the Agent Controller (" +
                       server_.url("/api/token") + "). Status code: " + expected_status + "."},
              }));
  }
}

TEST_F(AgentControllerFetch, BodyFailures) {
  server_.enqueue(ScriptedReply::text(200, answer(signed_token()) + " x"));
  EXPECT_EQ(fetch_failure(), "trailing characters at line 1 column " +
                                 std::to_string(answer(signed_token()).size() + 2));
  server_.enqueue(ScriptedReply::text(200, "{\"token\":\"\xff\"}"));
  EXPECT_EQ(fetch_failure(), "Agent Controller token response is not valid UTF-8");
  // Validation failures come through unchanged; the answer's "updatedAt" plays no part.
  issuer_ = "https://t1.id.evil.example";
  server_.enqueue(ScriptedReply::text(200, answer(signed_token())));
  EXPECT_EQ(fetch_failure(), "Issuer https://t1.id.evil.example not found in trusted domains");
}

TEST_F(AgentControllerFetch, SendingFailuresCarryTheWholeErrorChain) {
  // Eleven redirects in a row: the limit is ten.
  server_.set_handler(
      [this](const kestro::testing::RecordedRequest& request) -> std::optional<ScriptedReply> {
        auto hop = request.path() == "/api/token" ? 0 : std::stoi(request.path().substr(5));
        return ScriptedReply::redirect(307, server_.url("/hop/" + std::to_string(hop + 1)));
      });
  EXPECT_EQ(fetch_failure(), "error following redirect for url (" + server_.url("/hop/10") +
                                 "); too many redirects");
  EXPECT_EQ(server_.requests().size(), 11u);

  // Nobody listening.
  auto refused = AgentControllerTokenFetcher("http://127.0.0.1:1/api/token", nullptr, clock_);
  asio::io_context io;
  EXPECT_EQ(core::run_task(io, refused.fetch_token()).error().message(),
            "error sending request for url (http://127.0.0.1:1/api/token); tcp connect error; "
            "Connection refused");
}

// Over HTTPS the fetch trusts the system's roots (here: only the test CA).
TEST_F(AgentControllerFetch, FetchesOverTls) {
  kestro::testing::TestCa ca;
  kestro::testing::ScopedSystemRoots roots(ca.certificate_pem());
  TestHttpServer tls_server(ca.issue_server());
  auto token = signed_token();
  tls_server.on("/api/token", ScriptedReply::text(200, answer(token)));
  JwksFetch fetch =
      [this](std::string,
             std::chrono::milliseconds) -> asio::awaitable<core::Result<nlohmann::json>> {
    co_return nlohmann::json{{"keys", {key_.public_jwk("kid-1")}}};
  };
  AgentControllerTokenFetcher fetcher(tls_server.url("/api/token"), fetch, clock_);
  EXPECT_TRUE(fetcher.url().starts_with("https://"));
  asio::io_context io;
  auto fetched = core::run_task(io, fetcher.fetch_token());
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->inner.access_token, token);
}

TEST(AgentControllerTokenFetcher, DefaultsAndExtraTrustedDomains) {
  AgentControllerTokenFetcher fetcher("https://ac.example/api/token", nullptr);
  EXPECT_EQ(fetcher.timeout(), 16000ms);
  EXPECT_EQ(fetcher.trusted_domains(), default_trusted_domains());
  auto once = fetcher.with_extra_trusted_domains({*net::parse_host("a.example")});
  auto twice = once.with_extra_trusted_domains({*net::parse_host("10.0.0.1")});
  EXPECT_EQ(twice.trusted_domains(), trusted_domains_with({*net::parse_host("10.0.0.1")}));
  EXPECT_EQ(twice.url(), "https://ac.example/api/token");
}

}  // namespace
}  // namespace kestro::controlplane::connection
