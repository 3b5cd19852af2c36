#include "kestro/proxy/protocols/http/filters/query_parameters_injector.hpp"

#include <gtest/gtest.h>

#include "kestro/proxy/protocols/http/filters/injector_test_support.hpp"
#include "kestro/testing/log_capture.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using controlplane::EventResult;
using core::log::Level;
using directive::EventSeverity;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using testing::http_inject;
using testing::json;
using types::InjectAction;
using types::QueryParamFilter;

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::http::filters::query_parameters_injector";
const CapturedRecord kStart{Level::Debug, std::string(kTarget),
                            "QueryParametersInjector filter start."};
const CapturedRecord kEnd{Level::Debug, std::string(kTarget),
                          "QueryParametersInjector filter end."};

QueryParamFilter replace(std::string name, std::string value) {
  return {std::move(name), std::move(value), InjectAction::kReplace};
}
QueryParamFilter remove(std::string name) { return {std::move(name), "", InjectAction::kDelete}; }

TEST(InjectQuery, InjectedPairsFirstThenTheClientsOwnAsWritten) {
  struct Case {
    std::string name;
    std::string query;
    std::vector<QueryParamFilter> filters;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a replaced name loses its old pairs; repeated names keep every pair in order",
       "key=old&a=1&a=2",
       {replace("key", "new")},
       "key=new&a=1&a=2"},
      {"space and ampersand in a value", "", {replace("key", "a b&c")}, "key=a+b%26c"},
      {"letters, digits and *-._ stay; other bytes become upper-case escapes",
       "",
       {replace("a/b", "x:y~*-._\xc3\xa9")},
       "a%2Fb=x%3Ay%7E*-._%C3%A9"},
      {"the client's pairs keep their bytes",
       "flag&sp=%20x&t=~&p=a+b&e=",
       {replace("key", "v")},
       "key=v&flag&sp=%20x&t=~&p=a+b&e="},
      {"names are compared form-decoded",
       "my%20key=1&my+key=2&other=3&my%2Bkey=4",
       {replace("my key", "v")},
       "my+key=v&other=3&my%2Bkey=4"},
      {"delete removes every pair of its name",
       "a=1&key=x&b=2&key=y&key",
       {remove("key")},
       "a=1&b=2"},
      {"delete of the only name leaves no query", "key=1", {remove("key")}, ""},
      {"filter order", "c=3", {replace("b", "2"), replace("a", "1")}, "b=2&a=1&c=3"},
      {"a later filter of a name decides", "", {replace("k", "1"), replace("k", "2")}, "k=2"},
      {"a later delete removes an injected pair", "k=0", {replace("k", "1"), remove("k")}, ""},
      {"empty pieces are no pairs", "a=1&&b=2&", {replace("k", "v")}, "k=v&a=1&b=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inject_query(c.query, c.filters), c.expected);
  }
}

class QueryParametersInjectorTest : public testing::InjectorTest {
 protected:
  void run_injector(shared::BaseContext& context, WorkloadMessage& message) {
    QueryParametersInjector injector(cache_, credential_services());
    testing::run_filter(injector, context, message);
  }
};

TEST_F(QueryParametersInjectorTest, RewritesTheQueryAndKeepsTheRestOfTheUri) {
  // A value that needs encoding, and one that looks like the client's own.
  const std::string secret = "k3y v&lue-5c2d";
  answer_credentials({{"API_KEY", secret}});
  struct Case {
    std::string name;
    std::string target;
    json filters;
    std::string expected;
    std::string logged_uri;
  };
  const std::vector<Case> cases = {
      {"as the destination setter leaves it (port 80 as written)",
       "http://api.example.com:80/v1/items?key=old&a=1&a=2",
       json::array({{{"key", "$API_KEY"}, {"action", "replace"}}}),
       "http://api.example.com:80/v1/items?key=k3y+v%26lue-5c2d&a=1&a=2",
       "http://api.example.com:80/v1/items"},
      {"host case and dot segments untouched", "https://API.example.com:8443/a/../b?x=%7e",
       json::array({{{"key", "$API_KEY"}, {"action", "replace"}}}),
       "https://API.example.com:8443/a/../b?key=k3y+v%26lue-5c2d&x=%7e",
       "https://API.example.com:8443/a/../b"},
      {"origin form without query", "/p",
       json::array({{{"key", "$API_KEY"}, {"action", "replace"}}}), "/p?key=k3y+v%26lue-5c2d",
       "/p"},
      {"delete only", "http://h.test:80/p?key=x&b=1",
       json::array({{{"key", "$API_KEY"}, {"action", "delete"}}}), "http://h.test:80/p?b=1",
       "http://h.test:80/p"},
      {"nothing left", "http://h.test:80/p?key=x",
       json::array({{{"key", "$API_KEY"}, {"action", "delete"}}}), "http://h.test:80/p",
       "http://h.test:80/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = context_for(http_inject({{"queryParameters", c.filters}}));
    auto message = testing::message_with(
        testing::make_request(beast_http::verb::get, c.target, {{"Host", "h"}}));
    const LogCapture logs;

    run_injector(context, message);

    EXPECT_EQ(message.request->head.target(), c.expected);
    EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{1});
    EXPECT_EQ(context.event_result, EventResult::Modified);
    EXPECT_EQ(context.event_severity, EventSeverity::kInfo);
    EXPECT_EQ(context.error_message, std::nullopt);
    EXPECT_EQ(logs.records_for(kTarget),
              (std::vector<CapturedRecord>{kStart,
                                           {Level::Info, std::string(kTarget),
                                            "Replacing URI Query Parameters for " + c.logged_uri},
                                           kEnd}));
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find("k3y"), std::string::npos) << record.message;
    }
  }
}

TEST_F(QueryParametersInjectorTest, AUriThatDoesNotParseIsAFailedInjection) {
  answer_credentials({{"API_KEY", "v"}});
  auto context = context_for(http_inject(
      {{"queryParameters", json::array({{{"key", "$API_KEY"}, {"action", "replace"}}})}}));
  auto message = testing::message_with(
      testing::make_request(beast_http::verb::get, "http://h.test/a b?key=old", {{"Host", "h"}}));
  const LogCapture logs;

  run_injector(context, message);

  EXPECT_EQ(message.request->head.target(), "http://h.test/a b?key=old");
  EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{0});
  EXPECT_EQ(context.event_result, EventResult::Passthrough);
  EXPECT_EQ(context.event_severity, EventSeverity::kError);
  ASSERT_TRUE(context.error_message);
  EXPECT_TRUE(context.error_message->starts_with("Could not parse URL for query replacement: "));
  EXPECT_EQ(logs.records_for(kTarget),
            (std::vector<CapturedRecord>{
                kStart, {Level::Error, std::string(kTarget), *context.error_message}, kEnd}));
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
