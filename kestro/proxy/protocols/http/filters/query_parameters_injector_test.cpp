#include "kestro/proxy/protocols/http/filters/query_parameters_injector.hpp"

#include <gtest/gtest.h>

#include "kestro/proxy/protocols/http/filters/connect_to_server.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/proxy/protocols/http/filters/injector_test_support.hpp"
#include "kestro/testing/proxy/protocols/shared/client_watch_support.hpp"
#include "kestro/testing/runtime.hpp"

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
      {"unwise bytes in the client's pairs stay",
       "filter[status]=open&fields=a|b&q={x}&x=a^b&s=\"<>\"&b=\\&t=`&p=100%",
       {replace("api_key", "s3cr|t")},
       "api_key=s3cr%7Ct&filter[status]=open&fields=a|b&q={x}&x=a^b&s=\"<>\"&b=\\&t=`&p=100%"},
      {"a name with unwise bytes is matched form-decoded",
       "f[a]=1&f%5Ba%5D=2&f[b]=3",
       {replace("f[a]", "v")},
       "f%5Ba%5D=v&f[b]=3"},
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

TEST_F(QueryParametersInjectorTest, RewritesTheQueryIntoTheUrlStandardsFormOfTheUri) {
  // A value that needs encoding, and one that looks like the client's own.
  const std::string secret = "k3y v&lue-5c2d";
  answer_credentials({{"API_KEY", secret}});
  const json inject_key = json::array({{{"key", "$API_KEY"}, {"action", "replace"}}});
  const json delete_key = json::array({{{"key", "$API_KEY"}, {"action", "delete"}}});
  const json inject_unwise = json::array({{{"key", "$API_KEY|[]"}, {"action", "replace"}}});
  struct Case {
    std::string name;
    std::string target;
    json filters;
    std::string expected;
    // The old URI as written, without its query.
    std::string logged_uri;
  };
  const std::vector<Case> cases = {
      {"port 80 over http, as the destination setter writes it",
       "http://api.example.com:80/v1/items?key=old&a=q-own-1&a=q-own-2", inject_key,
       "http://api.example.com/v1/items?key=k3y+v%26lue-5c2d&a=q-own-1&a=q-own-2",
       "http://api.example.com:80/v1/items"},
      {"port 443 over https", "https://api.example.com:443/p?x=q-own", inject_key,
       "https://api.example.com/p?key=k3y+v%26lue-5c2d&x=q-own", "https://api.example.com:443/p"},
      {"a port that is not the scheme's own", "http://api.example.com:443/p", inject_key,
       "http://api.example.com:443/p?key=k3y+v%26lue-5c2d", "http://api.example.com:443/p"},
      {"another port", "https://api.example.com:8443/p", inject_key,
       "https://api.example.com:8443/p?key=k3y+v%26lue-5c2d", "https://api.example.com:8443/p"},
      {"scheme and host case", "HTTPS://API.Example.COM:8443/Path?x=%7e", inject_key,
       "https://api.example.com:8443/Path?key=k3y+v%26lue-5c2d&x=%7e",
       "HTTPS://API.Example.COM:8443/Path"},
      {"the path as written", "http://h.test/a/./b/../c/%2e%2E/d?x=q-own", inject_key,
       "http://h.test/a/./b/../c/%2e%2E/d?key=k3y+v%26lue-5c2d&x=q-own",
       "http://h.test/a/./b/../c/%2e%2E/d"},
      {"a fragment", "http://h.test:80/p?x=q-own#part-1", inject_key,
       "http://h.test/p?key=k3y+v%26lue-5c2d&x=q-own#part-1", "http://h.test:80/p"},
      {"a host name that begins with a dotted quad", "http://1.2.3.4.example.com:80/v1?x=q-own",
       inject_key, "http://1.2.3.4.example.com/v1?key=k3y+v%26lue-5c2d&x=q-own",
       "http://1.2.3.4.example.com:80/v1"},
      {"the same without a path", "http://1.2.3.4.example.com?x=q-own", inject_key,
       "http://1.2.3.4.example.com?key=k3y+v%26lue-5c2d&x=q-own", "http://1.2.3.4.example.com/"},
      {"the same with a port kept", "http://10.0.0.1.nip.io:8080/?key=q-own", inject_key,
       "http://10.0.0.1.nip.io:8080/?key=k3y+v%26lue-5c2d", "http://10.0.0.1.nip.io:8080/"},
      {"an IPv6 address", "http://[0:0::1]:80/p", inject_key, "http://[::1]/p?key=k3y+v%26lue-5c2d",
       "http://[0:0::1]:80/p"},
      {"an empty path", "http://h.test?x=q-own", inject_key,
       "http://h.test?key=k3y+v%26lue-5c2d&x=q-own", "http://h.test/"},
      {"user information stays in the URI and out of the log", "http://u:pw-q@h.test/p", inject_key,
       "http://u:pw-q@h.test/p?key=k3y+v%26lue-5c2d", "http://h.test/p"},
      {"origin form", "/a/../p?x=q-own#part-1", inject_key,
       "/a/../p?key=k3y+v%26lue-5c2d&x=q-own#part-1", "/a/../p"},
      // What APIs write and RFC 3986 leaves out goes on as written; only the query changes.
      {"unwise bytes in the path and the client's pairs",
       "http://api.test:80/a[1]/b|c?filter[status]=open&fields=a|b&key=q-old", inject_key,
       "http://api.test/a[1]/b|c?key=k3y+v%26lue-5c2d&filter[status]=open&fields=a|b",
       "http://api.test:80/a%5B1%5D/b%7Cc"},
      {"every unwise byte", "/{id}/`x`\\y?q={x}&x=a^b&s=\"<>\"&b=\\&p=100%&t=`#{f}", inject_key,
       "/{id}/`x`\\y?key=k3y+v%26lue-5c2d&q={x}&x=a^b&s=\"<>\"&b=\\&p=100%&t=`#{f}",
       "/%7Bid%7D/%60x%60%5Cy"},
      {"an unwise byte in an injected value is encoded", "/p?a=|", inject_unwise,
       "/p?key=k3y+v%26lue-5c2d%7C%5B%5D&a=|", "/p"},
      {"a delete keeps the rest as written", "http://h.test:8080/p?key=q-own&f[a]=|^", delete_key,
       "http://h.test:8080/p?f[a]=|^", "http://h.test:8080/p"},
      {"origin form whose path begins with two slashes", "//x/y", inject_key,
       "//x/y?key=k3y+v%26lue-5c2d", "//x/y"},
      {"delete only", "http://h.test:80/p?key=q-own&b=1", delete_key, "http://h.test/p?b=1",
       "http://h.test:80/p"},
      {"nothing left", "http://h.test:80/p?key=q-own", delete_key, "http://h.test/p",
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
    EXPECT_EQ(
        testing::without_step_lines(logs.records_for(kTarget)),
        (std::vector<CapturedRecord>{{Level::Info, std::string(kTarget),
                                      "Replacing URI Query Parameters for " + c.logged_uri}}));
    // Neither an injected value nor one of the client's own, nor a password, is logged.
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find("k3y"), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find("-q"), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find('?'), std::string::npos) << record.message;
    }
  }
}

TEST_F(QueryParametersInjectorTest, TheServerGetsTheClientsPairsAsWrittenBesideTheInjectedOne) {
  answer_credentials({{"API_KEY", "k3y|v"}});
  kestro::testing::TestHttpServer server;
  auto context = context_for(http_inject(
      {{"queryParameters", json::array({{{"api_key", "$API_KEY"}, {"action", "replace"}}})}}));
  auto message = testing::message_with(testing::make_request(
      beast_http::verb::get, server.url("/a[1]/b|c?filter[status]=open&fields=a|b&q={x}&x=a^b"),
      {{"Host", "127.0.0.1"}}));

  run_injector(context, message);
  context.client_watch = shared::testing::no_client_watch();
  kestro::testing::run(ConnectToServer().send_out_request(message, context));

  ASSERT_TRUE(message.response) << context.error_message.value_or("");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().front().target,
            "/a[1]/b|c?api_key=k3y%7Cv&filter[status]=open&fields=a|b&q={x}&x=a^b");
}

TEST_F(QueryParametersInjectorTest, AUriThatDoesNotParseIsAFailedInjection) {
  answer_credentials({{"API_KEY", "v"}});
  struct Case {
    std::string target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://h.test/a b?key=old", "not a request target"},
      {"http://h.test:99999/p?key=old", "invalid port number"},
      // A special URL would read "p" as its host.
      {"http:///p?key=old", "the host does not read as the request target's"},
      {"h.test:443", "not an absolute or origin-form request target"},
      {"*", "not an absolute or origin-form request target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto context = context_for(http_inject(
        {{"queryParameters", json::array({{{"key", "$API_KEY"}, {"action", "replace"}}})}}));
    auto message = testing::message_with(
        testing::make_request(beast_http::verb::get, c.target, {{"Host", "h"}}));
    const LogCapture logs;

    run_injector(context, message);

    const std::string error = "Could not parse URL for query replacement: " + c.error;
    EXPECT_EQ(message.request->head.target(), c.target);
    EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{0});
    EXPECT_EQ(context.event_result, EventResult::Passthrough);
    EXPECT_EQ(context.event_severity, EventSeverity::kError);
    EXPECT_EQ(context.error_message, error);
    EXPECT_EQ(testing::without_step_lines(logs.records_for(kTarget)),
              (std::vector<CapturedRecord>{{Level::Error, std::string(kTarget), error}}));
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
