#include "kestro/proxy/protocols/http/filters/events_builder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestro/controlplane/commands.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/http/filters/body_injector.hpp"
#include "kestro/proxy/protocols/http/filters/context_setter.hpp"
#include "kestro/proxy/protocols/http/filters/error_builder_for_error_response.hpp"
#include "kestro/proxy/protocols/http/filters/event_sender.hpp"
#include "kestro/proxy/protocols/http/filters/headers_injector.hpp"
#include "kestro/proxy/protocols/http/filters/host_header_checker.hpp"
#include "kestro/proxy/protocols/http/filters/http_reset_message_state.hpp"
#include "kestro/proxy/protocols/http/filters/query_parameters_injector.hpp"
#include "kestro/proxy/protocols/shared/event_ready_texts.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/event_records.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/proxy/protocols/http/filters/injector_test_support.hpp"
#include "kestro/testing/proxy/protocols/http/version_text.hpp"
#include "kestro/testing/proxy/protocols/shared/base_context_support.hpp"
#include "kestro/testing/proxy/protocols/shared/event_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using controlplane::EventResult;
using directive::EventSeverity;
using shared::EventSources;
using testing::make_request;
using testing::message_with;
using testing::run_filter;

using shared::testing::CountingRandom;

constexpr std::string_view kFirstId = "00010203-0405-4607-8809-0a0b0c0d0e0f";
constexpr std::string_view kSecondId = "10111213-1415-4617-9819-1a1b1c1d1e1f";

// A private queue of the engine's own type, and what it holds.
struct KeptEvents {
  // The one text queued since the last call.
  std::string take_one() const {
    const auto batch = kestro::testing::run(queue->take_batch(50));
    EXPECT_EQ(batch.events.size(), 1u) << "one event per chain";
    return batch.events.size() == 0 ? std::string() : std::string(batch.events[0].text());
  }
  bool empty() const { return queue->size_now() == 0; }

  std::shared_ptr<event_sending::EventQueue> queue = std::make_shared<event_sending::EventQueue>();
};

directive::AgentProxyDirective full_directive() {
  return shared::testing::full_directive("payments-api");
}

class EventBuilderTest : public ::testing::Test {
 protected:
  // A context as the connection and the earlier filters leave it, before ContextSetter.
  shared::BaseContext context() const {
    shared::BaseContext c;
    c.event_ready_texts = ready_.get();
    c.connection_id = "5f0c3a52-8d1e-4b7a-9c2d-3e4f5a6b7c8d";
    c.client_socket_addr = tcp::endpoint(make_address("10.0.0.5"), 50000);
    c.proxy_port = 8000;
    c.application_protocol = shared::ApplicationProtocol::HTTP;
    return c;
  }

  // Runs the request chain's part that events depend on: ContextSetter, then EventSender.
  void request_chain(shared::BaseContext& c, WorkloadMessage& message) {
    ContextSetter setter(clock_);
    run_filter(setter, c, message);
    run_filter(builder_, c, message);
  }

  // The response chain's steps before EventSender, then EventSender.
  void response_chain(shared::BaseContext& c, WorkloadMessage& message) {
    run_filter(HttpResetMessageState::shared_instance(), c, message);
    run_filter(ErrorBuilderForErrorResponse::shared_instance(), c, message);
    run_filter(builder_, c, message);
  }

  // The event the last chain queued, as the report will carry it.
  std::string event_text(const shared::BaseContext& /*c*/) { return kept_.take_one(); }

  nlohmann::json event_json(const shared::BaseContext& c) {
    return nlohmann::json::parse(event_text(c));
  }

  // The connection's event texts, which the serving lends each request's context.
  std::unique_ptr<shared::EventReadyTexts> ready_ = std::make_unique<shared::EventReadyTexts>();
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  EventSources sources_{clock_, std::make_shared<CountingRandom>()};
  KeptEvents kept_;
  EventSender builder_{kept_.queue, sources_};
};

TEST_F(EventBuilderTest, RequestAndResponseEventsOfAForwardedExchange) {
  auto c = context();
  c.set_directive(full_directive());
  c.server_workload_host = "api.example.com";
  auto request = make_request(beast_http::verb::get, "http://api.example.com/v1/items?token=q1",
                              {{"Host", "api.example.com"},
                               {"Authorization", "Bearer client-token"},
                               {"Accept", "a/b"},
                               {"X-Amz-Security-Token", "session"},
                               {"accept", "c/d"}});
  request.head.version(10);
  auto message = message_with(std::move(request));
  request_chain(c, message);
  EXPECT_EQ(
      event_text(c),
      R"({"application":{"http":{"headers":[{"host":"api.example.com"},)"
      R"({"authorization":"***REDACTED***"},{"accept":"a/b"},{"accept":"c/d"},)"
      R"({"x-amz-security-token":"***REDACTED***"}],"httpMethod":"GET","httpVersion":"HTTP/1.0",)"
      R"("uri":"http://api.example.com/v1/items"}},)"
      R"("meta":{"action":"forward","connectionId":"5f0c3a52-8d1e-4b7a-9c2d-3e4f5a6b7c8d",)"
      R"("eventId":"00010203-0405-4607-8809-0a0b0c0d0e0f","eventType":"http.request",)"
      R"("policyId":"policy-7","resourceSetId":"rs-3","severity":"Info",)"
      R"("timestamp":"2023-11-14T22:13:20.000Z"},)"
      R"("network":{"clientWorkloadIP":"10.0.0.5","clientWorkloadPort":50000,"proxyPort":8000,)"
      R"("serverWorkloadHost":"api.example.com","serverWorkloadIP":null,"serverWorkloadPort":null,)"
      R"("transportProtocol":"TCP"},"outcome":{"result":"Passthrough"},"version":"1.0.0",)"
      R"("workload":{"client":{"id":"cw-1","name":"billing"},)"
      R"("server":{"id":"sw-2","name":"payments-api"}}})");

  // The server workload's answer, received 1.234 s later over 192.0.2.7:443.
  clock_->advance(std::chrono::milliseconds(1234));
  c.server_workload_addr = tcp::endpoint(make_address("192.0.2.7"), 443);
  c.event_result = EventResult::Modified;
  HttpResponse response;
  response.head.result(201);
  response.head.version(11);
  response.head.insert("Set-Cookie", "sid=abc");
  response.head.insert("Content-Type", "text/plain");
  response.head.insert("SET-COOKIE", "theme=dark");
  response.head.insert("Authorization", "not-redacted");
  response.head.insert("X-Odd", "caf\xc3\xa9");
  message.request.reset();
  message.response = std::move(response);
  // The response chain starts clean; its own filters set the result again.
  run_filter(HttpResetMessageState::shared_instance(), c, message);
  c.event_result = EventResult::Modified;
  run_filter(builder_, c, message);
  EXPECT_EQ(
      event_text(c),
      R"({"application":{"http":{"headers":[{"set-cookie":"***REDACTED***"},)"
      R"({"set-cookie":"***REDACTED***"},{"content-type":"text/plain"},)"
      R"({"authorization":"not-redacted"},{"x-odd":"invalid ASCII"}],)"
      R"("httpResponseCode":201,"httpVersion":"HTTP/1.1"}},)"
      R"("meta":{"action":"forward","connectionId":"5f0c3a52-8d1e-4b7a-9c2d-3e4f5a6b7c8d",)"
      R"("eventId":"10111213-1415-4617-9819-1a1b1c1d1e1f","eventType":"http.response",)"
      R"("policyId":"policy-7","resourceSetId":"rs-3","severity":"Info",)"
      R"("timestamp":"2023-11-14T22:13:21.234Z"},)"
      R"("network":{"clientWorkloadIP":"10.0.0.5","clientWorkloadPort":50000,"proxyPort":8000,)"
      R"("serverWorkloadHost":"api.example.com","serverWorkloadIP":"192.0.2.7",)"
      R"("serverWorkloadPort":443,"transportProtocol":"TCP"},"outcome":{"result":"Modified"},)"
      R"("version":"1.0.0","workload":{"client":{"id":"cw-1","name":"billing"},)"
      R"("server":{"id":"sw-2","name":"payments-api"}}})");
}

TEST_F(EventBuilderTest, UnreachableServerReportsTheRequestThenA504) {
  auto c = context();
  c.set_directive(full_directive());
  mutable_directive(c.directive).client_workload.reset();
  auto message = message_with(make_request(beast_http::verb::post, "/pay", {{"Host", "h:81"}}));
  request_chain(c, message);
  const auto request_event = event_json(c);
  EXPECT_EQ(request_event["meta"]["eventType"], "http.request");
  EXPECT_EQ(request_event["meta"]["eventId"], kFirstId);
  EXPECT_TRUE(request_event["workload"]["client"].is_null())
      << "a directive without a client workload";

  // What the forwarding filter leaves after a failed connection.
  c.set_error("Failed to connect", EventSeverity::kError);
  c.event_result = EventResult::Error;
  respond_with_status(504, std::string(), c, message);
  response_chain(c, message);
  EXPECT_EQ(
      event_text(c),
      R"({"application":{"http":{"headers":[],"httpResponseCode":504,"httpVersion":"HTTP/1.1"}},)"
      R"("meta":{"action":"forward","connectionId":"5f0c3a52-8d1e-4b7a-9c2d-3e4f5a6b7c8d",)"
      R"("eventId":"10111213-1415-4617-9819-1a1b1c1d1e1f","eventType":"http.response",)"
      R"("policyId":"policy-7","resourceSetId":"rs-3","severity":"Error",)"
      R"("timestamp":"2023-11-14T22:13:20.000Z"},)"
      R"("network":{"clientWorkloadIP":"10.0.0.5","clientWorkloadPort":50000,"proxyPort":8000,)"
      R"("serverWorkloadHost":null,"serverWorkloadIP":null,"serverWorkloadPort":null,)"
      R"("transportProtocol":"TCP"},"outcome":{"result":"Passthrough"},"version":"1.0.0",)"
      R"("workload":{"client":null,"server":{"id":"sw-2","name":"payments-api"}}})");
}

TEST_F(EventBuilderTest, MissingHostGivesOnlyAResponseEvent) {
  auto c = context();
  auto message = message_with(make_request(beast_http::verb::get, "/x"));
  ContextSetter setter(clock_);
  run_filter(setter, c, message);
  run_filter(HostHeaderChecker::shared_instance(), c, message);
  ASSERT_TRUE(c.response_produced);
  run_filter(builder_, c, message);
  EXPECT_TRUE(kept_.empty()) << "the request chain reports nothing";

  response_chain(c, message);
  EXPECT_EQ(
      event_text(c),
      R"({"application":{"http":{"headers":[],"httpResponseCode":400,"httpVersion":"HTTP/1.1"}},)"
      R"("meta":{"action":"forward","connectionId":"5f0c3a52-8d1e-4b7a-9c2d-3e4f5a6b7c8d",)"
      R"("eventId":"00010203-0405-4607-8809-0a0b0c0d0e0f","eventType":"http.response",)"
      R"("policyId":null,"severity":"Error","timestamp":"2023-11-14T22:13:20.000Z"},)"
      R"("network":{"clientWorkloadIP":"10.0.0.5","clientWorkloadPort":50000,"proxyPort":8000,)"
      R"("serverWorkloadHost":null,"serverWorkloadIP":null,"serverWorkloadPort":null,)"
      R"("transportProtocol":"TCP"},"outcome":{"result":"Passthrough"},"version":"1.0.0",)"
      R"("workload":{"client":null,"server":null}})");
}

TEST_F(EventBuilderTest, EventWithoutDirectiveOrProtocol) {
  auto c = context();
  c.application_protocol.reset();
  c.response_error_message = "login failed";
  auto message = message_with(make_request(beast_http::verb::delete_, "/a/b?c=d", {{"Host", "h"}}));
  request_chain(c, message);
  EXPECT_EQ(
      event_text(c),
      R"({"application":{"unspecified":{"headers":[{"host":"h"}],"httpMethod":"DELETE",)"
      R"("httpVersion":"HTTP/1.1","uri":"/a/b"}},)"
      R"("meta":{"action":"forward","connectionId":"5f0c3a52-8d1e-4b7a-9c2d-3e4f5a6b7c8d",)"
      R"("eventId":"00010203-0405-4607-8809-0a0b0c0d0e0f","eventType":"unspecified.request",)"
      R"("policyId":null,"severity":"Info","timestamp":"2023-11-14T22:13:20.000Z"},)"
      R"("network":{"clientWorkloadIP":"10.0.0.5","clientWorkloadPort":50000,"proxyPort":8000,)"
      R"("serverWorkloadHost":null,"serverWorkloadIP":null,"serverWorkloadPort":null,)"
      R"("transportProtocol":"TCP"},"outcome":{"reason":"login failed","result":"Passthrough"},)"
      R"("version":"1.0.0","workload":{"client":null,"server":null}})");

  HttpResponse response;
  response.head.result(200);
  response.head.version(10);
  message.response = std::move(response);
  message.request.reset();
  response_chain(c, message);
  const auto response_event = event_json(c);
  EXPECT_EQ(response_event["meta"]["eventType"], "unspecified.response");
  EXPECT_EQ(response_event["meta"]["connectionId"], "5f0c3a52-8d1e-4b7a-9c2d-3e4f5a6b7c8d");
  EXPECT_EQ(response_event["meta"]["eventId"], kSecondId);
  EXPECT_EQ(response_event["application"]["unspecified"]["httpVersion"], "HTTP/1.0");
}

// Only the event writer writes a written entry: a text from anywhere else cannot pass for one.
template <class List>
constexpr bool can_push_written = requires(List& list) {
  list.push(std::string_view{}, true);
};
template <class List>
constexpr bool can_close_written = requires(List& list) {
  list.close_written(std::size_t{0});
};
static_assert(!can_push_written<controlplane::QueuedEvents>);
static_assert(!can_close_written<controlplane::QueuedEvents>);

// The written events against the record and its writer, and the reports made of each: the
// written text must be exactly what the checked path sends.
TEST_F(EventBuilderTest, WrittenEventsAndTheirReportMatchTheCheckedPath) {
  struct Case {
    std::string name;
    std::function<void(shared::BaseContext&)> prepare;
  };
  const std::vector<Case> cases = {
      {"full directive, both addresses",
       [](shared::BaseContext& c) {
         c.set_directive(full_directive());
         c.server_workload_host = "api.example.com";
         c.server_workload_addr = tcp::endpoint(make_address("192.0.2.7"), 443);
         c.event_result = EventResult::Modified;
       }},
      {"no directive, no protocol, IPv6 addresses",
       [](shared::BaseContext& c) {
         c.application_protocol.reset();
         c.client_socket_addr = tcp::endpoint(make_address("2001:db8::1"), 1);
         c.server_workload_addr = tcp::endpoint(make_address("::ffff:10.1.2.3"), 65535);
         c.response_error_message = "login \"failed\"\n";
       }},
      {"texts that need escaping or replacing",
       [](shared::BaseContext& c) {
         auto d = full_directive();
         d.id = "p\\q\x01";
         d.resource_set_id.reset();
         d.client_workload = directive::ClientWorkload{std::nullopt, "caf\xc3\xa9", false};
         d.server_workload.id.reset();
         d.error = directive::ErrorMessage{"bad \xff byte", EventSeverity::kWarning};
         c.set_directive(std::move(d));
         c.connection_id = "tab\there";
         c.server_workload_host = "h\x7f\xe2\x82";
         c.event_severity = EventSeverity::kError;
         c.event_result = EventResult::Error;
         c.request_headers.emplace_back("x-odd", "\x02\"\\\xf0\x9f\x98\x80 \xc0\xaf");
       }},
      {"escapes that outgrow the expected size, three-digit octets",
       [](shared::BaseContext& c) {
         c.set_directive(full_directive());
         c.client_socket_addr = tcp::endpoint(make_address("255.199.100.99"), 65535);
         c.server_workload_addr = tcp::endpoint(make_address("127.0.0.1"), 1);
         c.connection_id = std::string(300, '\n');
         c.request_headers.emplace_back("x-controls", std::string(2000, '\x1f'));
       }},
      {"an error message first",
       [](shared::BaseContext& c) {
         c.set_directive(full_directive());
         mutable_directive(c.directive).error =
             directive::ErrorMessage{"directive", EventSeverity::kError};
         c.error_message = "filter";
         c.application_protocol = shared::ApplicationProtocol::Postgres;
       }},
  };
  controlplane::QueuedEvents written;
  std::vector<std::string> recorded;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = context();
    auto message = message_with(make_request(beast_http::verb::patch, "/v1/items?q=1",
                                             {{"Host", "api"}, {"Authorization", "Bearer t"}}));
    ContextSetter setter(clock_);
    run_filter(setter, c, message);
    k.prepare(c);
    HttpResponse response;
    response.head.result(503);
    response.head.version(10);
    response.head.insert("Set-Cookie", "a=b");
    response.head.insert("X-Odd", "caf\xc3\xa9");
    response.head.insert("Content-Type", "text/plain");
    response.head.insert("set-cookie", "c=d");
    // Each pair draws its IDs from sources in the same state.
    const auto same_sources = [this] {
      return EventSources{clock_, std::make_shared<CountingRandom>()};
    };
    const auto request_record = testing::build_request_event(c, same_sources());
    const auto response_record = testing::build_response_event(c, response, same_sources());
    const auto bare_record = shared::event_context_client_addr(
        c, std::nullopt, std::nullopt, c.event_severity, {}, "postgres", same_sources());
    shared::EventWriter::Parts bare_parts;
    bare_parts.severity = c.event_severity;
    bare_parts.identified_protocol = "postgres";
    // Written at the end of the report's list, as the step writes them.
    const std::size_t first = written.size();
    ASSERT_TRUE(write_request_event_to(written, c, same_sources()));
    ASSERT_TRUE(write_response_event_to(written, c, response, same_sources()));
    ASSERT_TRUE(shared::EventWriter::write_to(written, c, bare_parts, same_sources()));
    ASSERT_TRUE(request_record && response_record && bare_record);
    EXPECT_EQ(written[first].text(), shared::event_json_text(*request_record));
    EXPECT_EQ(written[first + 1].text(), shared::event_json_text(*response_record));
    EXPECT_EQ(written[first + 2].text(), shared::event_json_text(*bare_record));
    for (const auto* record : {&*request_record, &*response_record, &*bare_record}) {
      recorded.push_back(shared::event_json_text(*record));
    }
  }
  const auto checked = controlplane::build_events_report(recorded);
  const auto taken = controlplane::build_queued_events_report(written);
  EXPECT_TRUE(checked.errors.empty());
  EXPECT_TRUE(taken.errors.empty());
  EXPECT_EQ(taken.text, checked.text);
  EXPECT_EQ(nlohmann::json::parse(taken.text)["count"], recorded.size());
}

TEST_F(EventBuilderTest, ReasonTakesTheFirstPresentMessage) {
  struct Case {
    std::string name;
    std::optional<std::string> error_message;
    std::optional<std::string> directive_error;
    std::optional<std::string> response_error_message;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"all three", "filter", "directive", "response", "filter"},
      {"directive and response", std::nullopt, "directive", "response", "directive"},
      {"response only", std::nullopt, std::nullopt, "response", "response"},
      {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = context();
    auto d = full_directive();
    if (k.directive_error) d.error = directive::ErrorMessage{*k.directive_error};
    c.set_directive(std::move(d));
    c.error_message = k.error_message;
    c.response_error_message = k.response_error_message;
    const auto event = testing::build_request_event(c, sources_);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->reason, k.reason);
  }
}

// The response event spells the version as the rest of the engine does, whatever the digits.
TEST_F(EventBuilderTest, ResponseVersionTextOfEveryWidth) {
  for (const unsigned version : {9U, 10U, 11U, 20U, 123U, 4294967295U}) {
    SCOPED_TRACE(version);
    HttpResponse response;
    response.head.result(200);
    response.head.version(version);
    const auto written = testing::written_response_event(context(), response, sources_);
    ASSERT_TRUE(written);
    EXPECT_EQ(nlohmann::json::parse(*written)["application"]["http"]["httpVersion"],
              testing_support::http_version_text(version));
  }
}

TEST_F(EventBuilderTest, ContextWithoutClientAddressBuildsNoEvent) {
  auto c = context();
  c.client_socket_addr.reset();
  const auto direct = shared::event_context_client_addr(
      c, std::nullopt, std::nullopt, EventSeverity::kInfo, {}, std::nullopt, sources_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "no client_socket_addr in context");

  kestro::testing::LogCapture logs;
  auto message = message_with(make_request(beast_http::verb::get, "/", {{"Host", "h"}}));
  run_filter(builder_, c, message);
  EXPECT_TRUE(kept_.empty());
  bool logged = false;
  for (const auto& record : logs.records()) {
    logged = logged || (record.level == core::log::Level::Error &&
                        record.message ==
                            "Could not build the access event: no client_socket_addr in context");
  }
  EXPECT_TRUE(logged);
}

TEST(ResponseHeaderList, GroupsByFirstOccurrenceAndKeepsEveryValue) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Fields fields;
    shared::HeaderList expected;
  };
  const std::vector<Case> cases = {
      {"interleaved repeats in any case",
       {{"a", "1"}, {"b", "2"}, {"A", "3"}, {"c", "4"}, {"b", "5"}},
       {{"a", "1"}, {"a", "3"}, {"b", "2"}, {"b", "5"}, {"c", "4"}}},
      // Redaction comes later; a value that is no text keeps its place.
      {"known names, set-cookie and a value that is no text",
       {{"Set-Cookie", "s=1"}, {"X-Bin", "a\xFF"}, {"content-type", "t"}, {"SET-COOKIE", "s=2"}},
       {{"set-cookie", "s=1"},
        {"set-cookie", "s=2"},
        {"x-bin", "invalid ASCII"},
        {"content-type", "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    for (const auto& [name, value] : c.fields) response.head.insert(name, value);
    EXPECT_EQ(testing::response_header_list(response), c.expected);
  }

  constexpr int kNames = 10'000;
  HttpResponse large;
  shared::HeaderList expected;
  for (int i = 0; i < kNames; ++i) large.head.insert("R" + std::to_string(i), "v");
  for (int i = kNames - 1; i >= 0; i -= 7) large.head.insert("r" + std::to_string(i), "again");
  for (int i = 0; i < kNames; ++i) {
    expected.emplace_back("r" + std::to_string(i), "v");
    if ((kNames - 1 - i) % 7 == 0) expected.emplace_back("r" + std::to_string(i), "again");
  }
  const auto listed = testing::response_header_list(large);
  ASSERT_EQ(listed.size(), expected.size());
  EXPECT_TRUE(listed == expected);
}

TEST(EventContextClientAddr, TypeWithoutDirectionKeepsTheDot) {
  shared::BaseContext c;
  c.client_socket_addr = tcp::endpoint(make_address("::1"), 1);
  c.application_protocol = shared::ApplicationProtocol::Postgres;
  const auto event = shared::event_context_client_addr(
      c, "t", std::nullopt, EventSeverity::kWarning, {nlohmann::json(nullptr)}, "postgres");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "postgres.");
  EXPECT_EQ(event->timestamp, "t");
  EXPECT_EQ(event->identified_protocol, "postgres");
  // A system-random ID: version 4, variant 10xx.
  ASSERT_EQ(event->event_id.size(), 36U);
  EXPECT_EQ(event->event_id[14], '4');
  EXPECT_NE(std::string_view("89ab").find(event->event_id[19]), std::string_view::npos);
  // The null extra adds no member.
  EXPECT_EQ(controlplane::event_to_json(*event).size(), 5U);
}

TEST(EventTimestamp, FixedWidthUtcWithTruncatedMilliseconds) {
  using namespace std::chrono;
  struct Case {
    sys_days date;
    milliseconds time_of_day;
    std::string text;
  };
  const std::vector<Case> cases = {
      {sys_days(year(1970) / 1 / 1), milliseconds(0), "1970-01-01T00:00:00.000Z"},
      {sys_days(year(2024) / 2 / 29), hours(23) + minutes(59) + seconds(59) + milliseconds(999),
       "2024-02-29T23:59:59.999Z"},
      // The ends of what the system clock can hold.
      {sys_days(year(1677) / 9 / 22), milliseconds(0), "1677-09-22T00:00:00.000Z"},
      {sys_days(year(2262) / 4 / 11), hours(23), "2262-04-11T23:00:00.000Z"},
      {sys_days(year(1969) / 12 / 31), hours(23) + milliseconds(1), "1969-12-31T23:00:00.001Z"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    const auto time = time_point_cast<core::Clock::SystemTime::duration>(k.date + k.time_of_day);
    EXPECT_EQ(shared::event_timestamp(time), k.text);
    // Sub-millisecond parts are cut, not rounded.
    EXPECT_EQ(shared::event_timestamp(time + microseconds(999)), k.text);
  }
}

// Credentials that the injectors put into a request never reach its events.
class EventBuilderInjectionTest : public testing::InjectorTest {};

TEST_F(EventBuilderInjectionTest, InjectedCredentialsStayOutOfEvents) {
  constexpr std::string_view kHeaderSecret = "hdr-s3cr3t-71a4";
  constexpr std::string_view kQuerySecret = "qry-s3cr3t-52c9";
  constexpr std::string_view kBodySecret = "bdy-s3cr3t-90e3";
  answer_credentials({{"HDR", std::string(kHeaderSecret)},
                      {"QRY", std::string(kQuerySecret)},
                      {"BDY", std::string(kBodySecret)}});
  auto c = context_for(testing::http_inject(
      {{"headers", testing::json::array({{{"X-Api-Key", "$HDR"}, {"action", "replace"}}})},
       {"queryParameters", testing::json::array({{{"key", "$QRY"}, {"action", "replace"}}})},
       {"body", testing::json::array(
                    {{{"path", "password"}, {"value", "$BDY"}, {"action", "replace"}}})}}));
  auto request = make_request(beast_http::verb::post, "http://api.example.com/login?key=x",
                              {{"Host", "api.example.com"},
                               {"Content-Type", "application/json"},
                               {"Content-Length", "17"}});
  request.body.replace(R"({"password":"p"})"
                       "\n");
  auto message = message_with(std::move(request));
  shared::EventReadyTexts ready;
  c.event_ready_texts = &ready;
  auto clock = std::make_shared<core::ManualClock>();
  KeptEvents kept;
  EventSender builder(kept.queue, {clock, std::make_shared<CountingRandom>()});
  ContextSetter setter(clock);
  HeadersInjector headers(cache_, credential_services());
  QueryParametersInjector query(cache_, credential_services());
  BodyInjector body(cache_, credential_services());
  kestro::testing::LogCapture logs;
  for (Filter* f : std::vector<Filter*>{&setter, &headers, &query, &body, &builder}) {
    testing::run_filter(*f, c, message);
  }
  ASSERT_TRUE(message.request);
  // The injection took place, so the events had the chance to see it.
  EXPECT_EQ(c.credential_injection_results, (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_EQ(std::string(message.request->head["X-Api-Key"]), kHeaderSecret);
  EXPECT_NE(message.request->body.bytes().find(kBodySecret), std::string_view::npos);
  EXPECT_NE(std::string(message.request->head.target()).find(kQuerySecret), std::string::npos);
  const std::string request_text = kept.take_one();

  // A server workload that echoes a credential in a cookie.
  HttpResponse response;
  response.head.result(200);
  response.head.version(11);
  response.head.insert("Set-Cookie", std::string(kHeaderSecret));
  message.request.reset();
  message.response = std::move(response);
  testing::run_filter(HttpResetMessageState::shared_instance(), c, message);
  testing::run_filter(builder, c, message);
  const std::string response_text = kept.take_one();

  for (const auto secret : {kHeaderSecret, kQuerySecret, kBodySecret}) {
    for (const auto& text : {request_text, response_text}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
  }
  EXPECT_NE(request_text.find(R"("uri":"http://api.example.com/login")"), std::string::npos)
      << request_text;
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
