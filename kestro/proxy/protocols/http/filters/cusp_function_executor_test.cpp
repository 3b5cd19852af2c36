#include "kestro/proxy/protocols/http/filters/cusp_function_executor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kestro/json/reader.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using kestro::testing::LogCapture;
using kestro::testing::ScriptedReply;
using kestro::testing::TestHttpServer;
using resolvers::testing::json;
using Level = core::log::Level;

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::http::filters::cusp_function_executor";

json body_query(std::string_view field, std::string_view value_path, std::string_view ttl_path) {
  return {{"fieldTemplate", field},
          {"valueCollect", {{"type", "http.body"}, {"format", "json"}, {"path", value_path}}},
          {"cacheWith", {{"type", "http.body"}, {"format", "json"}, {"path", ttl_path}}}};
}

json header_query(std::string_view field, std::string_view value_header,
                  std::string_view ttl_header) {
  return {{"fieldTemplate", field},
          {"valueCollect", {{"type", "http.header"}, {"format", "text"}, {"path", value_header}}},
          {"cacheWith", {{"type", "http.header"}, {"format", "text"}, {"path", ttl_header}}}};
}

ScriptedReply json_reply(std::uint16_t status, const json& body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto reply = ScriptedReply::text(status, body.dump(), "application/json");
  for (auto& header : headers) reply.headers.push_back(std::move(header));
  return reply;
}

class CuspFunctionExecutorTest : public resolvers::testing::ControlPlaneTest {
 protected:
  // A credential function that POSTs the template to the loopback endpoint's `path`.
  json function(std::string_view path, json queries, json template_data = json::object(),
                json inject = nullptr) const {
    json request = {{"method", "POST"},
                    {"host", "127.0.0.1"},
                    {"port", endpoint_.port()},
                    {"path", path},
                    {"tls", false},
                    {"timeoutConnect", 5},
                    {"timeout", 30},
                    {"headers", json::array()},
                    {"template", {{"type", "json"}, {"data", std::move(template_data)}}}};
    if (!inject.is_null()) request["httpInjectFilters"] = std::move(inject);
    return {{"type", "credential"},
            {"data", {{"httpRequest", std::move(request)}, {"responseQuery", std::move(queries)}}}};
  }

  shared::BaseContext context_with(const json& functions) {
    auto parsed = directive::AgentProxyDirective::from_json_value(
        kestro::testing::directive::with_cusp_functions(
            resolvers::testing::directive_for("api.example.com"), functions));
    EXPECT_TRUE(parsed) << parsed.error().message();
    shared::BaseContext context;
    context.control_plane_client = client_;
    context.client_socket_addr =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.5"), 50000);
    context.directive_request =
        resolvers::testing::request_for("api.example.com", "10.0.0.5", 50000);
    if (parsed) context.set_directive(*std::move(parsed));
    return context;
  }

  void run(shared::BaseContext& context) {
    WorkloadMessage message;
    testing::run_filter(executor_, context, message);
  }

  // What credential resolution finds for exactly this one name in this context.
  std::optional<std::string> cached(const shared::BaseContext& context, std::string name) {
    auto hit = kestro::testing::run(resolvers::get_cached_credentials(
        {name}, context.directive->id, resolvers::testing::sample_assessments(std::string(kToken)),
        cache_, context.collected_http_data));
    if (!hit) return std::nullopt;
    EXPECT_EQ(hit->size(), 1U);
    if (hit->size() != 1 || (*hit)[0].name != name) return "<wrong entry>";
    return (*hit)[0].value;
  }

  std::size_t calls_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : endpoint_.requests()) count += request.path() == path ? 1 : 0;
    return count;
  }

  TestHttpServer endpoint_;
  // The purge task is never run, and it ends with the test: on the shared runtime its sleep on
  // the manual clock would keep the cache, the clock and itself alive for good.
  boost::asio::io_context purge_io_;
  resolvers::CredentialCache cache_{purge_io_.get_executor(), std::chrono::seconds(60), clock_};
  CuspFunctionExecutor executor_{cache_, {gathering_.gathering(), clock_}};
};

TEST_F(CuspFunctionExecutorTest, CachesEveryQueriedValueForItsTimeToLiveAndSkipsCachedFunctions) {
  // A 500 answer counts like a 200 one; TTLs come as a JSON number and as header text with "+".
  endpoint_.on("/token",
               json_reply(500, {{"access_token", "tok-1"}, {"expires_in", 3600}},
                          {{"X-Session", "s-1"}, {"x-session", "s-2"}, {"X-Ttl", "+60"}}));
  auto functions = json::array({function(
      "/token", json::array({body_query("$PROXY_TOKEN", "access_token", "expires_in"),
                             header_query("Bearer $PROXY_SESSION", "X-SESSION", "x-ttl")}))});

  LogCapture logs;
  auto first = context_with(functions);
  run(first);
  EXPECT_EQ(first.error_message, std::nullopt);
  EXPECT_EQ(calls_to("/token"), 1U);
  EXPECT_EQ(cached(first, "PROXY_TOKEN"), "tok-1");
  EXPECT_EQ(cached(first, "PROXY_SESSION"), "s-1");  // the first of several values
  const std::string text = "credential function to 127.0.0.1:" + std::to_string(endpoint_.port());
  EXPECT_TRUE(
      logs.contains(Level::Info, kTarget, text + " response code: 500 Internal Server Error"));
  EXPECT_TRUE(logs.contains(Level::Info, kTarget, "CuspFunctionExecutor - finished " + text + "."));

  // Until the shorter time-to-live runs out, no call is made.
  clock_->advance(std::chrono::seconds(59));
  auto second = context_with(functions);
  run(second);
  EXPECT_EQ(calls_to("/token"), 1U);
  EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                            "CuspFunctionExecutor - cusp function result is cached, "
                            "skipping execution"));

  // One expired value makes the whole function run again.
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(cached(second, "PROXY_SESSION"), std::nullopt);
  auto third = context_with(functions);
  run(third);
  EXPECT_EQ(calls_to("/token"), 2U);
  EXPECT_EQ(cached(third, "PROXY_SESSION"), "s-1");
}

TEST_F(CuspFunctionExecutorTest, QueriesDecideWhatIsCachedAndWhetherAFunctionRunsAgain) {
  endpoint_.on("/ping", ScriptedReply::text(204, ""));
  endpoint_.on("/zero", json_reply(200, {{"v", "z"}, {"ttl", "0"}}));
  endpoint_.on("/twice", json_reply(200, {{"a", "first"}, {"b", "second"}, {"ttl", 60}}));
  // No queries: called every time. A TTL of 0: stored already expired. The same variable twice:
  // the later value replaces the earlier one.
  auto functions =
      json::array({function("/ping", json::array()),
                   function("/zero", json::array({body_query("$PROXY_ZERO", "v", "ttl")})),
                   function("/twice", json::array({body_query("$PROXY_DUP", "a", "ttl"),
                                                   body_query("x-$PROXY_DUP", "b", "ttl")}))});
  for (int i = 0; i < 2; ++i) {
    auto context = context_with(functions);
    run(context);
    EXPECT_EQ(context.error_message, std::nullopt);
    EXPECT_EQ(cached(context, "PROXY_ZERO"), std::nullopt);
    EXPECT_EQ(cached(context, "PROXY_DUP"), "second");
  }
  EXPECT_EQ(calls_to("/ping"), 2U);
  EXPECT_EQ(calls_to("/zero"), 2U);
  EXPECT_EQ(calls_to("/twice"), 1U);
}

TEST_F(CuspFunctionExecutorTest, FailingSecondFunctionKeepsFirstValuesAndStops) {
  const std::string bad_json = "{\"token\": ";
  const std::string reader_message = kestro::json::parse_content(bad_json).error().message();
  struct Case {
    std::string name;
    json second;
    ScriptedReply reply;
    std::string error;
  };
  const std::string second_path = "/second";
  const std::vector<Case> cases = {
      {"no variable", function(second_path, json::array({body_query("PROXY_X", "t", "ttl")})),
       json_reply(200, {{"t", "v"}, {"ttl", 60}}),
       "Error processing response from cusp function: Couldn't extract variable name from "
       "template PROXY_X"},
      {"missing header",
       function(second_path, json::array({header_query("$PROXY_X", "x-v", "x-t")})),
       json_reply(200, json::object()),
       "Error processing response from cusp function: Header x-v not found in response"},
      {"missing member", function(second_path, json::array({body_query("$PROXY_X", "a.b", "ttl")})),
       json_reply(200, {{"a", {{"c", 1}}}, {"ttl", 60}}),
       "Error processing response from cusp function: Couldn't find a.b in JSON body from cusp "
       "function HTTP response"},
      {"bad JSON", function(second_path, json::array({body_query("$PROXY_X", "token", "ttl")})),
       ScriptedReply::text(200, bad_json, "application/json"),
       "Error processing response from cusp function: Couldn't parse JSON body from cusp function "
       "HTTP response: " +
           reader_message},
      {"negative TTL", function(second_path, json::array({body_query("$PROXY_X", "t", "ttl")})),
       json_reply(200, {{"t", "v"}, {"ttl", -1}}),
       "Error processing response from cusp function: Couldn't parse cache time from cusp "
       "function HTTP response: invalid digit found in string"},
      {"unresolved variable",
       function(
           second_path, json::array({body_query("$PROXY_X", "t", "ttl")}), {{"k", "x"}},
           {{"body",
             json::array({{{"path", "k"}, {"value", "$PROXY_NOT_RUN"}, {"action", "replace"}}})}}),
       json_reply(200, {{"t", "v"}, {"ttl", 60}}),
       "Variable resolution failed when executing cusp function: Found unresolved cusp "
       "function variables in filter: PROXY_NOT_RUN"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A variable of its own per case, so that no case finds another's first value.
    const std::string first_variable = "PROXY_ONE_" + std::to_string(i);
    endpoint_.on("/first", json_reply(200, {{"t", "one"}, {"ttl", 60}}));
    endpoint_.on("/third", json_reply(200, {{"t", "three"}, {"ttl", 60}}));
    endpoint_.on(second_path, c.reply);
    const std::size_t third_calls = calls_to("/third");
    LogCapture logs;
    auto functions = json::array(
        {function("/first", json::array({body_query("$" + first_variable, "t", "ttl")})), c.second,
         function("/third", json::array({body_query("$PROXY_THREE", "t", "ttl")}))});
    auto context = context_with(functions);
    run(context);
    EXPECT_EQ(cached(context, first_variable), "one");
    EXPECT_EQ(cached(context, "PROXY_X"), std::nullopt);
    EXPECT_EQ(cached(context, "PROXY_THREE"), std::nullopt);
    EXPECT_EQ(calls_to("/third"), third_calls);
    EXPECT_EQ(context.error_message, c.error);
    EXPECT_EQ(context.event_severity, directive::EventSeverity::kError);
    const std::string text = "credential function to 127.0.0.1:" + std::to_string(endpoint_.port());
    EXPECT_TRUE(logs.contains(Level::Error, kTarget,
                              "Error executing cusp function (" + text + "): " + c.error));
  }
}

// A function's query, header values and body carry keys: when sending fails, the ERROR line and
// the context's error (the access event's reason) name scheme, host, port and path only.
TEST_F(CuspFunctionExecutorTest, SendingFailuresNameTheUrlWithoutItsQuery) {
  const std::string query_secret = "sentinel-query-key-3f1e";
  const std::string header_secret = "sentinel-header-key-8a04";
  const std::string body_secret = "sentinel-body-key-c7d9";
  std::uint16_t closed_port;
  {
    TestHttpServer gone;
    closed_port = gone.port();
  }
  auto hung = ScriptedReply::text(200, "{}", "application/json");
  hung.delay_before_head = std::chrono::milliseconds(3000);
  ScriptedReply dropped;
  dropped.close_without_answer = true;
  endpoint_.on("/hung", hung);
  endpoint_.on("/dropped", dropped);
  endpoint_.on("/loop", ScriptedReply::redirect(302, "/loop?api_key=" + query_secret));
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string path;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"connection refused", closed_port, "/token",
       "error sending request for url (http://127.0.0.1:{}/token); tcp connect error; Connection "
       "refused"},
      {"no answer", endpoint_.port(), "/dropped",
       "error sending request for url (http://127.0.0.1:{}/dropped); connection closed before "
       "message completed"},
      {"redirect loop", endpoint_.port(), "/loop",
       "error following redirect for url (http://127.0.0.1:{}/loop); too many redirects"},
      {"time-out", endpoint_.port(), "/hung",
       "error sending request for url (http://127.0.0.1:{}/hung); operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cusp = function(c.path, json::array({body_query("$PROXY_T", "t", "ttl")}),
                         {{"secret", body_secret}});
    auto& request = cusp["data"]["httpRequest"];
    request["port"] = c.port;
    request["timeout"] = 1;
    request["headers"] = json::array({{{"x-api-key", header_secret}}});
    request["queryParams"] = json::array({{{"api_key", query_secret}}});
    LogCapture logs;
    auto context = context_with(json::array({cusp}));
    run(context);
    const std::string error =
        "Error running cusp function executable: " + fmt::format(fmt::runtime(c.failure), c.port);
    EXPECT_EQ(context.error_message, error);
    const std::string text = "credential function to 127.0.0.1:" + std::to_string(c.port);
    EXPECT_TRUE(logs.contains(Level::Error, kTarget,
                              "Error executing cusp function (" + text + "): " + error));
    for (const auto& record : logs.records()) {
      for (const auto& secret : {query_secret, header_secret, body_secret}) {
        EXPECT_EQ(record.message.find(secret), std::string::npos)
            << record.target << ": " << record.message;
      }
    }
  }
  // The requests did carry them.
  const auto requests = endpoint_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.front().target.find("api_key=" + query_secret), std::string::npos);
}

// A URL or header that does not parse fails the sending, without a connection; a body past the
// client's limit fails the body read after the head came in. Neither text carries the query, a
// header value or a body.
TEST_F(CuspFunctionExecutorTest, HeldRequestErrorsFailTheSendingAndOversizedBodiesTheBodyRead) {
  const std::string query_secret = "sentinel-query-key-0b6e";
  const std::string header_secret = "sentinel-header-key-e21f";
  const std::string body_secret = "sentinel-body-key-9a47";
  auto oversized = ScriptedReply::text(200, "{}", "application/json");
  oversized.headers.emplace_back("content-length",
                                 std::to_string(net::HttpClientConfig{}.max_body_bytes + 1));
  endpoint_.on("/oversized", oversized);
  endpoint_.on("/held", json_reply(200, {{"t", "v"}, {"ttl", 60}}));
  struct Case {
    std::string name;
    std::string host;
    std::string path;
    json headers;
    std::string error;
  };
  const json good_header = {{"x-api-key", header_secret}};
  const std::vector<Case> cases = {
      {"host that is no domain name", "exa mple.com", "/held", json::array({good_header}),
       "Error running cusp function executable: invalid international domain name"},
      {"header name", "127.0.0.1", "/held",
       json::array({good_header, {{"x api key", header_secret}}}),
       "Error running cusp function executable: invalid HTTP header name"},
      {"header value", "127.0.0.1", "/held",
       json::array({{{"x-api-key", header_secret + "\r\nx-injected: 1"}}}),
       "Error running cusp function executable: failed to parse header value"},
      {"body over the limit", "127.0.0.1", "/oversized", json::array({good_header}),
       "Couldn't get body from cusp function HTTP response: error reading a body from "
       "connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cusp = function(c.path, json::array({body_query("$PROXY_T", "t", "ttl")}),
                         {{"secret", body_secret}});
    auto& request = cusp["data"]["httpRequest"];
    request["host"] = c.host;
    request["headers"] = c.headers;
    request["queryParams"] = json::array({{{"api_key", query_secret}}});
    LogCapture logs;
    auto context = context_with(json::array({cusp}));
    run(context);
    EXPECT_EQ(context.error_message, c.error);
    EXPECT_EQ(context.event_severity, directive::EventSeverity::kError);
    EXPECT_EQ(cached(context, "PROXY_T"), std::nullopt);
    const std::string text =
        "credential function to " + c.host + ":" + std::to_string(endpoint_.port());
    EXPECT_TRUE(logs.contains(Level::Error, kTarget,
                              "Error executing cusp function (" + text + "): " + c.error));
    for (const auto& record : logs.records()) {
      for (const auto& secret : {query_secret, header_secret, body_secret}) {
        EXPECT_EQ(record.message.find(secret), std::string::npos)
            << record.target << ": " << record.message;
      }
    }
  }
  EXPECT_EQ(calls_to("/held"), 0U);
  EXPECT_EQ(calls_to("/oversized"), 1U);

  // Without response queries the body is never read, so its size fails nothing.
  auto context = context_with(json::array({function("/oversized", json::array())}));
  run(context);
  EXPECT_EQ(context.error_message, std::nullopt);
  EXPECT_EQ(calls_to("/oversized"), 2U);
}

TEST_F(CuspFunctionExecutorTest, MissingPreconditionsLeaveTheContextUntouched) {
  auto no_functions = context_with(json::array());
  run(no_functions);
  auto no_request = context_with(json::array({function("/x", json::array())}));
  no_request.directive_request.reset();
  run(no_request);
  for (const auto* context : {&no_functions, &no_request}) {
    EXPECT_EQ(context->error_message, std::nullopt);
    EXPECT_EQ(context->event_severity, directive::EventSeverity::kInfo);
  }
  EXPECT_TRUE(endpoint_.requests().empty());
}

TEST(ParseCacheTime, TakesAnOptionalPlusAndDecimalDigitsOnly) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string kDigit = "invalid digit found in string";
  const std::string kEmpty = "cannot parse integer from empty string";
  const std::string kTooLarge = "number too large to fit in target type";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> seconds;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"3600", 3600, ""},
      {"+60", 60, ""},
      {"0", 0, ""},
      {"007", 7, ""},
      {"18446744073709551615", kMax, ""},
      {" 60", std::nullopt, kDigit},
      {"60 ", std::nullopt, kDigit},
      {"-1", std::nullopt, kDigit},
      {"-0", std::nullopt, kDigit},
      {"1.5", std::nullopt, kDigit},
      {"++1", std::nullopt, kDigit},
      {"+", std::nullopt, kDigit},
      {"-", std::nullopt, kDigit},
      {"", std::nullopt, kEmpty},
      {"18446744073709551616", std::nullopt, kTooLarge},
      {"99999999999999999999x", std::nullopt, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    const auto parsed = parse_cache_time(c.text);
    if (c.seconds) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.seconds);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST_F(CuspFunctionExecutorTest, ValuesBodiesAndResolvedFiltersNeverReachTheLog) {
  const std::string resolved_value = "sentinel-resolved-api-key-71c0";
  const std::string token = "sentinel-cusp-token-94be";
  const std::string failing_body = "{\"sentinel-failing-body-5d2a\": true}";
  fake_.answer("GetCredentials",
               resolvers::testing::credentials_answer(
                   json::array({{{"name", "API_KEY"}, {"value", resolved_value}}}), "60"));
  endpoint_.on("/token", json_reply(200, {{"access_token", token}, {"expires_in", "3600"}}));
  endpoint_.on("/use", ScriptedReply::text(200, failing_body, "application/json"));
  const json inject_key = {
      {"body", json::array({{{"path", "key"}, {"value", "$API_KEY"}, {"action", "replace"}}})}};
  const json inject_token = {
      {"body", json::array({{{"path", "key"}, {"value", "$PROXY_TOKEN"}, {"action", "replace"}}})}};
  // The second function sends the first one's value and then fails on its answer.
  auto functions = json::array(
      {function("/token", json::array({body_query("$PROXY_TOKEN", "access_token", "expires_in")}),
                {{"key", "placeholder"}}, inject_key),
       function("/use", json::array({body_query("$PROXY_USE", "missing", "ttl")}),
                {{"key", "placeholder"}}, inject_token)});

  LogCapture logs;
  auto context = context_with(functions);
  run(context);

  EXPECT_EQ(cached(context, "PROXY_TOKEN"), token);
  ASSERT_EQ(endpoint_.requests().size(), 2U);
  EXPECT_EQ(json::parse(endpoint_.requests()[0].body), (json{{"key", resolved_value}}));
  EXPECT_EQ(json::parse(endpoint_.requests()[1].body), (json{{"key", token}}));
  ASSERT_TRUE(context.error_message.has_value());
  EXPECT_NE(logs.records_for(kTarget).size(), 0U);
  for (const auto& record : logs.records()) {
    for (const std::string& secret :
         {resolved_value, token, failing_body, std::string("sentinel-failing-body")}) {
      EXPECT_EQ(record.message.find(secret), std::string::npos)
          << record.target << ": " << record.message;
    }
  }
  EXPECT_EQ(context.error_message->find("sentinel"), std::string::npos);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
