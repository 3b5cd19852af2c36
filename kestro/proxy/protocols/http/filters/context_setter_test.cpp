#include "kestro/proxy/protocols/http/filters/context_setter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestro/proxy/protocols/shared/event_ready_texts.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/event_records.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using namespace std::chrono_literals;
using core::log::Level;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using HeaderList = shared::HeaderList;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::context_setter";

struct Run {
  shared::BaseContext context;
  WorkloadMessage message;
};

Run run_context_setter(
    HttpRequest request, std::string connection_id = "",
    core::Clock::SystemTime now = core::Clock::SystemTime(1'700'000'000'123'456us)) {
  Run run;
  run.context.connection_id = std::move(connection_id);
  run.message = testing::message_with(std::move(request));
  ContextSetter setter(std::make_shared<core::ManualClock>(now));
  testing::run_filter(setter, run.context, run.message);
  return run;
}

TEST(ContextSetterFilter, RecordsTheRequest) {
  const LogCapture logs;
  auto request = testing::make_request(beast_http::verb::post, "/a/b?token=x",
                                       {{"Host", "h.example"}, {"Content-Length", "0"}});
  request.head.version(10);

  const auto run = run_context_setter(std::move(request));

  EXPECT_EQ(run.context.request_timestamp, "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(run.context.request_uri.buffer(), "/a/b");
  EXPECT_EQ(run.context.http_version, "HTTP/1.0");
  EXPECT_EQ(run.context.http_method, "POST");
  EXPECT_EQ(run.context.request_headers,
            (HeaderList{{"host", "h.example"}, {"content-length", "0"}}));
  EXPECT_EQ(run.message.request->head.target(), "/a/b?token=x") << "the request is not changed";
  EXPECT_TRUE(testing::without_step_lines(logs.records_for(kTarget)).empty());
}

struct HeaderCase {
  std::string_view name;
  std::vector<testing::Field> fields;
  HeaderList expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ContextSetterHeaderList : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ContextSetterHeaderList, Lists) {
  auto request = testing::make_request(beast_http::verb::get, "/");
  for (const auto& [name, value] : GetParam().fields) request.head.insert(name, value);

  const auto run = run_context_setter(std::move(request));

  EXPECT_EQ(run.context.request_headers, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContextSetterHeaderList,
    ::testing::Values(
        HeaderCase{"None", {}, {}},
        HeaderCase{"RepeatedNameKeepsValueOrder",
                   {{"X-A", "1"}, {"X-A", "2"}},
                   {{"x-a", "1"}, {"x-a", "2"}}},
        HeaderCase{"GroupedByFirstOccurrence",
                   {{"A", "1"}, {"B", "2"}, {"A", "3"}},
                   {{"a", "1"}, {"a", "3"}, {"b", "2"}}},
        HeaderCase{"InterleavedRepeatsInAnyCase",
                   {{"a", "1"}, {"b", "2"}, {"A", "3"}, {"c", "4"}, {"b", "5"}},
                   {{"a", "1"}, {"a", "3"}, {"b", "2"}, {"b", "5"}, {"c", "4"}}},
        HeaderCase{"NamesDifferingInCaseAreOne",
                   {{"X-Trace", "1"}, {"Accept", "*/*"}, {"x-TRACE", "2"}},
                   {{"x-trace", "1"}, {"x-trace", "2"}, {"accept", "*/*"}}},
        HeaderCase{"KnownNamesDifferingInCaseAreOne",
                   {{"Content-Type", "a"}, {"Host", "h"}, {"content-type", "b"}},
                   {{"content-type", "a"}, {"content-type", "b"}, {"host", "h"}}},
        HeaderCase{"HostInCapitals", {{"HOST", "h.example"}}, {{"host", "h.example"}}},
        HeaderCase{"CredentialsRedacted",
                   {{"Authorization", "Bearer t"},
                    {"Cookie", "c=1"},
                    {"X-Amz-Security-Token", "s"},
                    {"X-Vault-Token", "v"},
                    {"X-Api-Key", "k"}},
                   {{"authorization", "***REDACTED***"},
                    {"cookie", "***REDACTED***"},
                    {"x-amz-security-token", "***REDACTED***"},
                    {"x-vault-token", "***REDACTED***"},
                    {"x-api-key", "k"}}},
        HeaderCase{"TabAndSpaceAreText", {{"X-A", "a\tb c"}}, {{"x-a", "a\tb c"}}},
        HeaderCase{"ValueOutsideVisibleAsciiLeftOut",
                   {{"X-A", "1"}, {"X-Bad", "a\xFF"}, {"X-A", "2"}, {"X-Ctl", "\x01"}},
                   {{"x-a", "1"}, {"x-a", "2"}}}));

// A head of many short names, some repeated out of order and in other case, as a hostile
// client sends it.
TEST(ContextSetterFilter, ListsALargeHeadGroupedInOrder) {
  constexpr int kNames = 10'000;
  auto request = testing::make_request(beast_http::verb::get, "/");
  for (int i = 0; i < kNames; ++i) {
    request.head.insert("h" + std::to_string(i), "first");
    // Every tenth name comes again later, its second value in capitals.
    if (i >= 5 && (i - 5) % 10 == 0) request.head.insert("H" + std::to_string(i - 5), "second");
  }
  request.head.insert("Authorization", "Bearer secret");
  request.head.insert("authorization", "Bearer other");

  const auto run = run_context_setter(std::move(request));

  HeaderList expected;
  for (int i = 0; i < kNames; ++i) {
    expected.emplace_back("h" + std::to_string(i), "first");
    if (i % 10 == 0) expected.emplace_back("h" + std::to_string(i), "second");
  }
  expected.emplace_back("authorization", "***REDACTED***");
  expected.emplace_back("authorization", "***REDACTED***");
  ASSERT_EQ(run.context.request_headers.size(), expected.size());
  EXPECT_TRUE(run.context.request_headers == expected);
}

TEST(ContextSetterFilter, KeepsTheRealCredentialOnTheRequest) {
  const auto run = run_context_setter(testing::make_request(
      beast_http::verb::get, "/", {{"Host", "h"}, {"Authorization", "Bearer secret"}}));

  EXPECT_EQ(run.message.request->head["Authorization"], "Bearer secret");
  EXPECT_EQ(run.context.request_headers[1],
            (shared::HeaderEntry{"authorization", "***REDACTED***"}));
}

TEST(ContextSetterFilter, LogsAValueOutsideVisibleAsciiInItsDebugFormAndCredentialsAsSensitive) {
  const LogCapture logs;
  run_context_setter(testing::make_request(
      beast_http::verb::get, "/",
      {{"X-Bad", "say \"hi\"\xFF\x01"}, {"Host", "h"}, {"Authorization", "Bearer secret\xFF"}}));

  std::vector<CapturedRecord> errors;
  for (const auto& record : logs.records_for(kTarget)) {
    if (record.level == Level::Error) errors.push_back(record);
  }
  EXPECT_EQ(errors,
            (std::vector<CapturedRecord>{
                {Level::Error, std::string(kTarget),
                 R"(Could not convert key x-bad: "say \"hi\"\xff\x01", failed to convert header )"
                 "to a str"},
                {Level::Error, std::string(kTarget),
                 "Could not convert key authorization: Sensitive, failed to convert header to a "
                 "str"}}));
}

struct UriCase {
  beast_http::verb method;
  std::string_view target;
  std::string_view recorded;
  std::string_view path;
};

class ContextSetterRequestUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(ContextSetterRequestUri, Records) {
  const auto& c = GetParam();
  const auto run = run_context_setter(testing::make_request(c.method, c.target, {{"Host", "h"}}));
  EXPECT_EQ(run.context.request_uri.buffer(), c.recorded) << c.target;
  EXPECT_EQ(run.context.request_uri.encoded_path(), c.path) << c.target;
}

using verb = beast_http::verb;

INSTANTIATE_TEST_SUITE_P(
    Cases, ContextSetterRequestUri,
    ::testing::Values(UriCase{verb::get, "/a/b?token=x", "/a/b", "/a/b"},
                      UriCase{verb::get, "/", "/", "/"},
                      UriCase{verb::get, "/a?q#frag", "/a", "/a"},
                      UriCase{verb::get, "http://h:80/a/b?token=x", "http://h:80/a/b", "/a/b"},
                      UriCase{verb::get, "http://h?q=1", "http://h/", "/"},
                      // User information is a credential and stays out of what is recorded.
                      UriCase{verb::get, "http://u:pw@h/x", "http://h/x", "/x"},
                      // A host name that begins like an IPv4 address keeps its port and path.
                      UriCase{verb::get, "http://u:pw@10.0.0.1.nip.io:8080/a?token=x",
                              "http://10.0.0.1.nip.io:8080/a", "/a"},
                      UriCase{verb::get, "http://10.0.0.1.nip.io?q=1", "http://10.0.0.1.nip.io/",
                              "/"},
                      UriCase{verb::connect, "db.example:5432", "/", "/"},
                      UriCase{verb::get, "not a uri", "/", "/"}));

// The record, and so the request's access event, reports the fields as they were received: what
// the later steps set, add or remove (an injected credential among them) never reaches it.
TEST(ContextSetterFilter, TheRecordStaysAsReceivedWhileTheStepsChangeTheHead) {
  struct Edit {
    std::string_view name;
    std::function<void(MessageHead&)> apply;
  };
  const std::vector<Edit> edits = {
      {"nothing", [](MessageHead&) {}},
      {"a field added", [](MessageHead& h) { h.insert("X-Api-Key", "injected-secret"); }},
      {"a field added among its name's",
       [](MessageHead& h) { h.insert("X-A", "injected-secret"); }},
      {"a credential set",
       [](MessageHead& h) { h.set("Authorization", "Bearer injected-secret"); }},
      {"a field set anew", [](MessageHead& h) { h.set("X-Token", "injected-secret"); }},
      {"a name removed", [](MessageHead& h) { h.erase("x-a"); }},
      {"the Host removed and set",
       [](MessageHead& h) {
         h.erase(beast_http::field::host);
         h.set(beast_http::field::host, "injected-secret.example");
       }},
      {"every field removed",
       [](MessageHead& h) {
         while (!h.empty()) h.erase(h.begin());
       }},
      {"the target and method", [](MessageHead& h) {
         h.target("/other?key=injected-secret");
         h.method(beast_http::verb::put);
       }}};
  const HeaderList received = {{"host", "h.example"},
                               {"x-a", "1"},
                               {"x-a", "2"},
                               {"authorization", "***REDACTED***"},
                               {"accept", "*/*"}};
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    auto run = run_context_setter(testing::make_request(beast_http::verb::get, "/",
                                                        {{"Host", "h.example"},
                                                         {"X-A", "1"},
                                                         {"Authorization", "Bearer t"},
                                                         {"x-a", "2"},
                                                         {"Accept", "*/*"}}),
                                  "c-1");
    edit.apply(run.message.request->head);

    EXPECT_EQ(run.context.request_headers, received);
    EXPECT_EQ(run.context.request_headers.first("host"), "h.example");
    EXPECT_EQ(run.context.request_headers.first("x-a"), "1");
    EXPECT_EQ(run.context.request_headers.first("x-token"), std::nullopt);
    EXPECT_EQ(run.context.request_headers.first("authorization"), "***REDACTED***");
    // The event's text, as the event sender writes it.
    shared::EventReadyTexts ready;
    run.context.event_ready_texts = &ready;
    run.context.client_socket_addr =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.5"), 50000);
    const auto written = testing::written_request_event(run.context);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->find("injected-secret"), std::string::npos) << *written;
    const auto event = nlohmann::json::parse(*written);
    nlohmann::json expected = nlohmann::json::array();
    for (const auto& [name, value] : received) expected.push_back({{name, value}});
    EXPECT_EQ(event["application"].begin().value()["headers"], expected);
  }
}

TEST(ContextSetterFilter, KeepsTheConnectionsId) {
  const auto kept = run_context_setter(testing::make_request(beast_http::verb::get, "/"), "given");
  EXPECT_EQ(kept.context.connection_id, "given");
}

struct TimestampCase {
  core::Clock::SystemTime time;
  std::string_view text;
};

class RequestTimestamp : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(RequestTimestamp, Formats) {
  const auto run =
      run_context_setter(testing::make_request(beast_http::verb::get, "/"), "", GetParam().time);
  EXPECT_EQ(run.context.request_timestamp, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestTimestamp,
    ::testing::Values(
        TimestampCase{core::Clock::SystemTime{}, "1970-01-01T00:00:00.000Z"},
        // Milliseconds are truncated, not rounded.
        TimestampCase{core::Clock::SystemTime(1'700'000'000'999'999us), "2023-11-14T22:13:20.999Z"},
        TimestampCase{core::Clock::SystemTime(std::chrono::sys_days(std::chrono::year(2024) /
                                                                    std::chrono::February / 29) +
                                              23h + 59min + 59s + 7ms),
                      "2024-02-29T23:59:59.007Z"},
        TimestampCase{core::Clock::SystemTime(-1ms), "1969-12-31T23:59:59.999Z"}));

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
