// Served requests whose directive, from the in-process control plane (real gRPC through the
// production client), injects credentials: what reaches a loopback server workload, and where
// the credential value never goes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "kestro/core/clock.hpp"
#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/http/request_chain.hpp"
#include "kestro/proxy/protocols/shared/event_ready_texts.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/proxy/event_sending/event_queue_inspection.hpp"
#include "kestro/testing/proxy/protocols/http/chain_run.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"
#include "kestro/testing/proxy/protocols/shared/client_watch_support.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"

namespace kestro::proxy::protocols::http {
namespace {

using resolvers::testing::credentials_answer;
using resolvers::testing::json;
using resolvers::testing::policy_answer;
using testing_support::ServedConnection;

// A directive for the plain loopback server on `port` whose target carries `inject`.
json directive_injecting(std::uint16_t port, const json& inject) {
  const json endpoint = {{"applicationProtocol", "HTTP"},
                         {"tls", false},
                         {"transportProtocol", "TCP"},
                         {"host", "127.0.0.1"},
                         {"port", port}};
  return kestro::testing::directive::with_inject(
      kestro::testing::directive::base_directive(endpoint), inject);
}

class InjectionServingTest : public resolvers::testing::ControlPlaneTest {
 protected:
  ConnectionServices services() {
    ConnectionServices made;
    made.control_plane_client = client_;
    made.directive_cache = enabled_cache();
    return made;
  }
  // The control plane issues `directive` and knows one credential.
  void control_plane_answers(const json& directive, std::string_view name, std::string_view value) {
    fake_.answer_always("GetPolicy", policy_answer(directive, "60"));
    fake_.answer_always(
        "GetCredentials",
        credentials_answer(json::array({{{"name", name}, {"value", value}}}), "60"));
  }

  kestro::testing::TestHttpServer server_;
  std::string authority_ = fmt::format("127.0.0.1:{}", server_.port());
};

TEST_F(InjectionServingTest, AHeaderFilterReachesTheServerAsExactlyOneAuthorization) {
  // The credential cache is the process's: a name of this test's own keeps its entry apart.
  constexpr std::string_view kValue = "served-bearer-2e8b41";
  control_plane_answers(
      directive_injecting(
          server_.port(),
          {{"http",
            {{"headers", json::array({{{"Authorization", "Bearer $SERVED_HEADER_TOKEN"},
                                       {"action", "replace"}}})}}}}),
      "SERVED_HEADER_TOKEN", kValue);
  server_.on("/x", kestro::testing::ScriptedReply::text(200, "ok"));

  ServedConnection served(core::system_clock(), services());
  served.send(testing_support::get("http://" + authority_ + "/x", authority_,
                                   "Authorization: Basic b2xkOm9sZA==\r\n"
                                   "authorization: another\r\n"));
  const auto response = served.read_response();

  EXPECT_EQ(response.result_int(), 200);
  ASSERT_EQ(server_.requests().size(), 1u);
  const std::string bearer = "Bearer " + std::string(kValue);
  EXPECT_EQ(server_.requests()[0].headers.get_all("authorization"),
            std::vector<std::string_view>{bearer});
}

TEST_F(InjectionServingTest, ACredentialValueReachesNoLogRecordAndNoRecordedHeader) {
  constexpr std::string_view kSentinel = "sentinel-credential-7f3a9c";
  control_plane_answers(
      directive_injecting(
          server_.port(),
          {{"http",
            {{"headers", json::array({{{"Authorization", "Bearer $SENTINEL_CREDENTIAL"},
                                       {"action", "replace"}}})},
             {"queryParameters",
              json::array({{{"key", "$SENTINEL_CREDENTIAL"}, {"action", "replace"}}})},
             {"body", json::array({{{"path", "password"},
                                    {"value", "$SENTINEL_CREDENTIAL"},
                                    {"action", "replace"}}})}}}}),
      "SENTINEL_CREDENTIAL", kSentinel);
  server_.on("/x", kestro::testing::ScriptedReply::text(200, "ok"));
  const std::string body = R"({"user":"u"})";
  const kestro::testing::LogCapture logs;

  // Through a served connection.
  {
    ServedConnection served(core::system_clock(), services());
    served.send(
        fmt::format("POST http://{0}/x?a=1 HTTP/1.1\r\nHost: {0}\r\nAuthorization: Basic b2xk\r\n"
                    "Content-Type: application/json\r\nContent-Length: {1}\r\n\r\n{2}",
                    authority_, body.size(), body));
    EXPECT_EQ(served.read_response().result_int(), 200);
  }
  // Through a chain of the request service, whose context the test can read.
  FilterChainBuilder builder;
  builder.control_plane_client = client_;
  builder.directive_cache = enabled_cache();
  // The chain's access events, which the test reads.
  const auto queue = std::make_shared<event_sending::EventQueue>();
  builder.event_queue = queue;
  const auto chain = builder.build();
  shared::BaseContext context;
  context.client_watch = shared::testing::no_client_watch();
  // The connection's event texts, which the serving lends each request's context.
  shared::EventReadyTexts ready;
  context.event_ready_texts = &ready;
  context.proxy_port = 8000;
  context.client_socket_addr =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000);
  context.server_workload_host = "127.0.0.1";
  context.control_plane_client = builder.control_plane_client;
  context.connection_id = "connection-2";
  WorkloadMessage message;
  message.request.emplace();
  auto& head = message.request->head;
  head.method(beast_http::verb::post);
  head.target("http://" + authority_ + "/x?a=1");
  head.version(11);
  head.set("Host", authority_);
  head.set("Authorization", "Basic b2xk");
  head.set("Content-Type", "application/json");
  head.set("Content-Length", std::to_string(body.size()));
  message.request->body.replace(body);
  kestro::testing::run(testing_support::run_chain(chain, context, message));

  ASSERT_EQ(server_.requests().size(), 2u);
  const std::string bearer = "Bearer " + std::string(kSentinel);
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.headers.get_all("authorization"), std::vector<std::string_view>{bearer});
    EXPECT_EQ(request.target, "/x?key=" + std::string(kSentinel) + "&a=1");
    EXPECT_EQ(request.body, R"({"password":")" + std::string(kSentinel) + R"(","user":"u"})");
  }
  EXPECT_EQ(context.credential_injection_results, (std::vector<std::uint8_t>{1, 1, 1}));
  // The request event's recorded headers: every one of them, none with the credential.
  const auto events = kestro::testing::run(queued_texts(*queue));
  ASSERT_FALSE(events.empty());
  const auto request_event = nlohmann::json::parse(events.front());
  ASSERT_TRUE(request_event["meta"]["eventType"].get<std::string>().ends_with(".request"));
  const auto& recorded = request_event["application"].begin().value()["headers"];
  ASSERT_FALSE(recorded.empty());
  for (const auto& entry : recorded) {
    EXPECT_EQ(entry.dump().find(kSentinel), std::string::npos) << entry.dump();
  }
  EXPECT_EQ(context.error_message, std::nullopt);
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kSentinel), std::string::npos)
        << record.target << ": " << record.message;
  }
}

// A connection's requests after its directive changed run the new directive's steps, and a warm
// request whose directive is unchanged asks the control plane nothing again.
TEST_F(InjectionServingTest, ADirectiveThatChangesOnTheConnectionBringsItsOwnSteps) {
  constexpr std::string_view kValue = "planned-bearer-91c4";
  const json endpoint = {{"applicationProtocol", "HTTP"},
                         {"tls", false},
                         {"transportProtocol", "TCP"},
                         {"host", "127.0.0.1"},
                         {"port", server_.port()}};
  fake_.answer("GetPolicy",
               policy_answer(kestro::testing::directive::base_directive(endpoint), "60"));
  fake_.answer_always(
      "GetPolicy",
      policy_answer(directive_injecting(
                        server_.port(),
                        {{"http",
                          {{"headers", json::array({{{"Authorization", "Bearer $PLANNED_TOKEN"},
                                                     {"action", "replace"}}})}}}}),
                    "3600"));
  fake_.answer_always(
      "GetCredentials",
      credentials_answer(json::array({{{"name", "PLANNED_TOKEN"}, {"value", kValue}}}), "60"));
  server_.on("/x", kestro::testing::ScriptedReply::text(200, "ok"));
  // The cache reads its entries' expiry on a clock of the test's own, from the system's time.
  const auto clock = std::make_shared<core::ManualClock>(std::chrono::system_clock::now());
  ConnectionServices made = services();
  made.directive_cache =
      cache::make_directive_cache_handle(std::make_unique<cache::DirectiveCache>(clock));

  ServedConnection served(core::system_clock(), made);
  const auto authorization_of_next_request = [&] {
    served.send(testing_support::get("http://" + authority_ + "/x", authority_));
    EXPECT_EQ(served.read_response().result_int(), 200);
    const auto requests = server_.requests();
    if (requests.empty()) return std::vector<std::string>{};
    const auto values = requests.back().headers.get_all("authorization");
    return std::vector<std::string>(values.begin(), values.end());
  };
  const std::vector<std::string> none;
  const std::vector<std::string> bearer{"Bearer " + std::string(kValue)};

  EXPECT_EQ(authorization_of_next_request(), none);
  EXPECT_EQ(authorization_of_next_request(), none);
  EXPECT_EQ(fake_.calls("GetPolicy").size(), 1u);
  // The first directive expires; the control plane now issues one that injects a header.
  clock->advance(std::chrono::seconds(120));
  EXPECT_EQ(authorization_of_next_request(), bearer);
  EXPECT_EQ(authorization_of_next_request(), bearer);
  EXPECT_EQ(fake_.calls("GetPolicy").size(), 2u);
  EXPECT_EQ(server_.requests().size(), 4u);
}

// A credential that the control plane changes reaches the next request on the same connection.
TEST_F(InjectionServingTest, ACredentialThatChangesReachesTheNextRequestOnTheConnection) {
  fake_.answer_always(
      "GetPolicy",
      policy_answer(directive_injecting(
                        server_.port(),
                        {{"http",
                          {{"headers", json::array({{{"Authorization", "Bearer $CHANGING_TOKEN"},
                                                     {"action", "replace"}}})}}}}),
                    "60"));
  // Each answer's values are not to be kept: every request asks again.
  fake_.answer("GetCredentials",
               credentials_answer(
                   json::array({{{"name", "CHANGING_TOKEN"}, {"value", "first-value-5a1"}}}), "0"));
  fake_.answer_always(
      "GetCredentials",
      credentials_answer(json::array({{{"name", "CHANGING_TOKEN"}, {"value", "second-value-8d2"}}}),
                         "0"));
  server_.on("/x", kestro::testing::ScriptedReply::text(200, "ok"));

  ServedConnection served(core::system_clock(), services());
  for (int i = 0; i < 3; ++i) {
    served.send(testing_support::get("http://" + authority_ + "/x", authority_));
    EXPECT_EQ(served.read_response().result_int(), 200);
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].headers.get_all("authorization"),
            std::vector<std::string_view>{"Bearer first-value-5a1"});
  EXPECT_EQ(requests[1].headers.get_all("authorization"),
            std::vector<std::string_view>{"Bearer second-value-8d2"});
  EXPECT_EQ(requests[2].headers.get_all("authorization"),
            std::vector<std::string_view>{"Bearer second-value-8d2"});
  EXPECT_EQ(fake_.calls("GetPolicy").size(), 1u);
  EXPECT_EQ(fake_.calls("GetCredentials").size(), 3u);
}

// The forwarded head is written from views of the bytes the head came in. A body read in many
// reads of the connection's buffer (and rewritten by the body filter after the last of them), and
// a request pipelined right behind it, must leave both heads as the client sent them.
TEST_F(InjectionServingTest, ABodyOfManyReadsAndAPipelinedRequestLeaveTheForwardedHeadsIntact) {
  control_plane_answers(
      directive_injecting(server_.port(),
                          {{"http",
                            {{"body", json::array({{{"path", "password"},
                                                    {"value", "$INTACT_HEAD_SECRET"},
                                                    {"action", "replace"}}})}}}}),
      "INTACT_HEAD_SECRET", "pw-5d1c");
  server_.on("/big", kestro::testing::ScriptedReply::text(200, "ok"));
  server_.on("/next", kestro::testing::ScriptedReply::text(200, "ok"));
  // Far more than one read of the connection takes, so that its buffer is read into again and
  // again after the head.
  const std::string padding(300 * 1024, 'p');
  const std::string body = R"({"pad":")" + padding + R"(","user":"u"})";
  const std::string first_values = std::string(700, 'a') + "-first";
  const std::string next_values = std::string(500, 'b') + "-next";
  const std::string first = fmt::format(
      "POST http://{0}/big HTTP/1.1\r\nHost: {0}\r\nX-First: {1}\r\n"
      "Content-Type: application/json\r\nX-Folded: one\r\n two\r\nContent-Length: {2}\r\n\r\n",
      authority_, first_values, body.size());
  const std::string next =
      fmt::format("GET http://{0}/next HTTP/1.1\r\nHost: {0}\r\nX-Next: {1}\r\nX-Last: z\r\n\r\n",
                  authority_, next_values);

  ServedConnection served(core::system_clock(), services());
  served.send(first);
  // The body in pieces, the second request right behind its last one.
  for (std::size_t at = 0; at < body.size(); at += 16 * 1024) {
    const std::string_view piece = std::string_view(body).substr(at, 16 * 1024);
    served.send(at + 16 * 1024 >= body.size() ? std::string(piece) + next : std::string(piece));
  }
  EXPECT_EQ(served.read_response().result_int(), 200);
  EXPECT_EQ(served.read_response().result_int(), 200);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto fields = [](const kestro::testing::RecordedRequest& request) {
    std::vector<std::string> out;
    for (const auto& [name, value] : request.headers) out.push_back(name + ": " + value);
    return out;
  };
  const auto& big = requests[0];
  EXPECT_EQ(big.target, "/big");
  const std::string injected = R"({"pad":")" + padding + R"(","password":"pw-5d1c","user":"u"})";
  // Compared whole, but not printed whole.
  EXPECT_TRUE(big.body == injected) << big.body.size() << " bytes";
  EXPECT_EQ(fields(big),
            (std::vector<std::string>{"host: " + authority_, "x-first: " + first_values,
                                      "content-type: application/json", "x-folded: one two",
                                      "connection: close",
                                      "content-length: " + std::to_string(injected.size())}));
  const auto& after = requests[1];
  EXPECT_EQ(after.target, "/next");
  EXPECT_EQ(fields(after),
            (std::vector<std::string>{"host: " + authority_, "x-next: " + next_values, "x-last: z",
                                      "connection: close"}));
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
