#include "kestro/assessment/kerberos/windows/kerberos_gatherer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestro/core/encoding.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/assessment/host/host_mocks.hpp"
#include "kestro/testing/assessment/kerberos/kerberos_mocks.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/platform/gss_acceptor.hpp"
#include "kestro/testing/platform/kdc.hpp"

namespace kestro::assessment::kerberos::windows {
namespace {

using namespace std::chrono_literals;
using host::ReturnReady;
using testing::ScriptedReply;
using testing::TestHttpServer;

const std::vector<std::uint8_t> kFirstToken = {0x60, 0x0A, 0xFF};  // "YAr/"
const std::string kServerToken = "BAUG";                           // bytes 4, 5, 6
const std::string kDocumentBody = R"({"document":"ZG9j","signature":"c2ln"})";

std::shared_ptr<MockDomainGathering> domain_answering(core::Result<std::string> domain) {
  auto mock = std::make_shared<MockDomainGathering>();
  EXPECT_CALL(*mock, get()).WillOnce(ReturnReady(std::move(domain)));
  return mock;
}

ScriptedReply answer(std::uint16_t status, std::optional<std::string> www_authenticate,
                     std::string body = kDocumentBody) {
  auto reply = ScriptedReply::text(status, std::move(body), "application/json");
  if (www_authenticate) {
    reply.headers.emplace_back("WWW-Authenticate", *www_authenticate);
  }
  return reply;
}

struct Outcome {
  core::Result<KerberosAssessment> result;
  std::vector<std::string> principals;  // what the context starter was asked for
};

// Runs one exchange on a fresh io_context and HTTP client.
// Rows that do not wait for the time-out get a generous one, so that a busy machine does not turn
// them into time-outs.
Outcome exchange(const std::string& controller_url, std::shared_ptr<const DomainGathering> domain,
                 const ClientContextStarter& starter,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  auto client = net::HttpClient::create();
  EXPECT_TRUE(client.has_value());
  auto url = net::Url::parse(controller_url);
  EXPECT_TRUE(url.has_value()) << controller_url;
  Outcome outcome{core::fail("not run"), {}};
  auto recording = [&outcome, starter](const std::string& principal) {
    outcome.principals.push_back(principal);
    return starter(principal);
  };
  KerberosAssessmentGatherer gatherer(*url, std::move(domain), *client, recording, timeout);
  outcome.result = core::run_task(io, gatherer.get());
  return outcome;
}

// A starter that hands out a MockSecurityContext, which expects one completion with the server's
// token (when `completion` is given) or none.
ClientContextStarter mock_context(const std::optional<core::Result<void>>& completion,
                                  const std::vector<std::uint8_t>& expected_token = {4, 5, 6}) {
  return [completion, expected_token](const std::string&) -> core::Result<StartedClientContext> {
    auto context = std::make_unique<MockSecurityContext>();
    if (completion) {
      EXPECT_CALL(*context, complete_context(::testing::ElementsAreArray(expected_token)))
          .WillOnce(::testing::Return(*completion));
    } else {
      EXPECT_CALL(*context, complete_context(::testing::_)).Times(0);
    }
    return StartedClientContext{std::move(context), kFirstToken};
  };
}

TEST(KerberosExchange, SuccessSendsOneRequestWithTheNegotiateToken) {
  TestHttpServer server;
  server.on(std::string(kAttestedDocumentPath),
            answer(200, "Negotiate " + kServerToken,
                   R"({"extra":true,"signature":"c2ln","document":"ZG9j"})"));
  auto outcome =
      exchange(server.url("/base/path?query=1#fragment"),
               domain_answering(std::string("corp.Example")), mock_context(core::Result<void>()));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message();
  EXPECT_EQ(*outcome.result, (KerberosAssessment{"ZG9j", "c2ln"}));
  // No port in the principal, the realm upper-cased.
  EXPECT_EQ(outcome.principals, std::vector<std::string>{"HTTP/127.0.0.1@CORP.EXAMPLE"});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/attested-document/kerberos");
  EXPECT_EQ(requests[0].headers.get("authorization"), "Negotiate YAr/");
}

TEST(KerberosExchange, ChallengeForms) {
  struct Case {
    const char* name;
    std::string challenge;
    std::vector<std::uint8_t> token;
  };
  const Case cases[] = {
      {"Kerberos scheme", "Kerberos " + kServerToken, {4, 5, 6}},
      {"two blanks give an empty token", "Negotiate  " + kServerToken, {}},
      {"only the second piece counts", "Negotiate " + kServerToken + " trailing", {4, 5, 6}},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    server.on(std::string(kAttestedDocumentPath), answer(200, c.challenge));
    auto outcome = exchange(server.url("/"), domain_answering(std::string("corp.example")),
                            mock_context(core::Result<void>(), c.token));
    EXPECT_TRUE(outcome.result.has_value())
        << c.name << ": " << (outcome.result ? "" : outcome.result.error().message());
  }
}

TEST(KerberosExchange, FailureTable) {
  struct Case {
    const char* name;
    core::Result<std::string> domain;
    std::optional<std::string> controller;  // none: the loopback server's URL
    ClientContextStarter starter;
    std::optional<ScriptedReply> reply;  // none: no request may arrive
    std::string expected;                // the whole text, or its beginning when it ends in "..."
  };
  auto stalled_body = answer(200, "Negotiate " + kServerToken);
  stalled_body.stall_after_body_bytes = 5;
  auto stalled_head = answer(200, "Negotiate " + kServerToken);
  stalled_head.delay_before_head = 1000ms;
  ScriptedReply no_answer;
  no_answer.close_without_answer = true;

  const Case cases[] = {
      {"domain unreadable", core::fail("No results returned"), std::nullopt,
       mock_context(std::nullopt), std::nullopt,
       "Failed to gather the domain of the host: No results returned"},
      {"controller URL without host", std::string("corp.example"), "mailto:agent@example.com",
       mock_context(std::nullopt), std::nullopt, "Agent Control URL does not contain a host"},
      {"context cannot start", std::string("corp.example"), std::nullopt,
       [](const std::string&) -> core::Result<StartedClientContext> {
         return core::fail("Unable to initialize Kerberos authentication: no credentials");
       },
       std::nullopt, "Unable to initialize Kerberos authentication: no credentials"},
      {"head too late", std::string("corp.example"), std::nullopt, mock_context(std::nullopt),
       stalled_head,
       "Timeout reached when retrieving Kerberos attested document from the Agent Controller: "
       "..."},
      {"no answer", std::string("corp.example"), std::nullopt, mock_context(std::nullopt),
       no_answer, "Unable to retrieve Kerberos attested document from the Agent Controller: ..."},
      {"401 challenge", std::string("corp.example"), std::nullopt, mock_context(std::nullopt),
       answer(401, "Negotiate " + kServerToken),
       "Error when retrieving Kerberos attested document from Agent Controller. Status code: 401"},
      {"no WWW-Authenticate", std::string("corp.example"), std::nullopt, mock_context(std::nullopt),
       answer(200, std::nullopt),
       "WWW-Authenticate header missing when retrieving Kerberos attested document"},
      {"non-ASCII challenge", std::string("corp.example"), std::nullopt, mock_context(std::nullopt),
       answer(200, "Negotiate \xC3\xA9"),
       "WWW-Authenticate header contains invalid characters: failed to convert header to a str"},
      {"scheme alone", std::string("corp.example"), std::nullopt, mock_context(std::nullopt),
       answer(200, "Negotiate"), "Token is missing from WWW-Authenticate header"},
      // A tab passes as a visible character but does not separate the pieces.
      {"tab instead of a blank", std::string("corp.example"), std::nullopt,
       mock_context(std::nullopt), answer(200, "Negotiate\t" + kServerToken),
       "Token is missing from WWW-Authenticate header"},
      {"unpadded token", std::string("corp.example"), std::nullopt, mock_context(std::nullopt),
       answer(200, "Negotiate BAUGBw"),
       "Token in WWW-Authenticate header is not valid base64: Invalid padding"},
      {"context not completed, valid body", std::string("corp.example"), std::nullopt,
       mock_context(core::fail("unable to complete security context")),
       answer(200, "Negotiate " + kServerToken),
       "Unable to complete the Kerberos security context: unable to complete security context"},
      // The body stalls, but the context is completed (and fails) before the body is read.
      {"context checked before the body", std::string("corp.example"), std::nullopt,
       mock_context(core::fail("unable to complete security context")), stalled_body,
       "Unable to complete the Kerberos security context: unable to complete security context"},
      {"body without signature", std::string("corp.example"), std::nullopt,
       mock_context(core::Result<void>()),
       answer(200, "Negotiate " + kServerToken, R"({"document":"ZG9j"})"),
       "Unable to parse Kerberos attested document: missing field `signature` at line 1 column "
       "19"},
      {"body too late", std::string("corp.example"), std::nullopt,
       mock_context(core::Result<void>()), stalled_body,
       "Unable to parse Kerberos attested document: ..."},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    if (c.reply) {
      server.on(std::string(kAttestedDocumentPath), *c.reply);
    }
    // Only a reply that stalls waits for the time-out, the product's own.
    const bool stalls =
        c.reply && (c.reply->delay_before_head.count() > 0 || c.reply->stall_after_body_bytes);
    auto outcome =
        exchange(c.controller.value_or(server.url("/")), domain_answering(c.domain), c.starter,
                 stalls ? kKerberosExchangeTimeout : std::chrono::milliseconds(30000));
    ASSERT_FALSE(outcome.result.has_value()) << c.name;
    const auto& message = outcome.result.error().message();
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.expected.substr(0, c.expected.size() - 3)))
          << c.name << ": " << message;
      EXPECT_GT(message.size(), c.expected.size() - 3) << c.name;
    } else {
      EXPECT_EQ(message, c.expected) << c.name;
    }
    EXPECT_EQ(server.requests().size(), c.reply ? 1u : 0u) << c.name;
  }
}

TEST(KerberosExchange, ControllerPortIsUsedButNotPartOfThePrincipal) {
  TestHttpServer server;
  server.on(std::string(kAttestedDocumentPath), answer(200, "Negotiate " + kServerToken));
  const std::string url = "http://LOCALHOST:" + std::to_string(server.port()) + "/x";
  auto outcome = exchange(url, domain_answering(std::string("lower.case")),
                          mock_context(core::Result<void>()));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message();
  EXPECT_EQ(outcome.principals, std::vector<std::string>{"HTTP/localhost@LOWER.CASE"});
}

// The whole exchange against a real KDC: the client context is MIT GSS-API's, the server accepts
// the token with gss_accept_sec_context and answers with its mutual-authentication token.
TEST(KerberosExchange, RealRoundTripThroughAThrowAwayKdc) {
  testing::ThrowawayKdc kdc("KESTRO.TEST", "127.0.0.1");
  if (!kdc.available()) {
    GTEST_SKIP() << kdc.skip_reason();
  }

  TestHttpServer server;
  std::mutex mutex;
  std::string accepted_client;
  server.set_handler([&](const testing::RecordedRequest& request) -> std::optional<ScriptedReply> {
    auto header = request.headers.get("authorization");
    if (!header || !header->starts_with("Negotiate ")) {
      return ScriptedReply::text(401, "");
    }
    auto token = core::base64_decode(header->substr(10));
    if (!token) {
      return ScriptedReply::text(400, "bad token");
    }
    auto accepted = testing::gss_accept_token(
        std::span(reinterpret_cast<const std::uint8_t*>(token->data()), token->size()));
    if (!accepted) {
      return ScriptedReply::text(403, accepted.error().message());
    }
    {
      std::lock_guard lock(mutex);
      accepted_client = accepted->client_principal;
    }
    return answer(200, "Negotiate " + core::base64_encode(accepted->reply_token));
  });

  // The production source: the process's metadata client and the real client context; the
  // domain comes back in lower case and names the realm upper-cased.
  auto url = net::Url::parse(server.url("/"));
  ASSERT_TRUE(url.has_value());
  KerberosAssessmentGatherer gatherer(*url, domain_answering(std::string("kestro.test")));
  boost::asio::io_context io;
  auto result = core::run_task(io, gatherer.get());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, (KerberosAssessment{"ZG9j", "c2ln"}));
  EXPECT_EQ(server.requests().size(), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(accepted_client, kdc.client_principal());
}

}  // namespace
}  // namespace kestro::assessment::kerberos::windows
