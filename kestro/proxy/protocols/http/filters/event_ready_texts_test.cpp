#include "kestro/proxy/protocols/shared/event_ready_texts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kestro/proxy/protocols/http/filters/events_builder.hpp"
#include "kestro/testing/proxy/event_records.hpp"
#include "kestro/testing/proxy/protocols/shared/base_context_support.hpp"
#include "kestro/testing/proxy/protocols/shared/event_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using shared::EventSources;
using shared::testing::CountingRandom;

shared::BaseContext base_context() {
  shared::BaseContext c;
  c.connection_id = "5f0c3a52-8d1e-4b7a-9c2d-3e4f5a6b7c8d";
  c.client_socket_addr = tcp::endpoint(make_address("10.0.0.5"), 50000);
  c.proxy_port = 8000;
  c.application_protocol = shared::ApplicationProtocol::HTTP;
  c.http_method = "GET";
  c.http_version = "HTTP/1.1";
  c.request_headers.emplace_back("host", "api.example.com");
  return c;
}

HttpResponse ok_response() {
  HttpResponse response;
  response.head.result(200);
  response.head.version(11);
  response.head.insert("Content-Type", "text/plain");
  return response;
}

EventSources fixed_sources() {
  auto clock = std::make_shared<core::ManualClock>();
  return EventSources{clock, std::make_shared<CountingRandom>()};
}

// One connection's requests, one after another, each changing what the steps would change: the
// events written through the connection's ready texts are byte for byte those written through
// texts made afresh, so no piece outlives what it was written from.
TEST(EventReadyTexts, EveryEventMatchesOneWrittenWithFreshTexts) {
  struct Step {
    std::string name;
    std::function<void(shared::BaseContext&)> change;
  };
  const auto directive_a = std::make_shared<const directive::AgentProxyDirective>(
      shared::testing::full_directive("payments-api"));
  const std::vector<Step> steps = {
      {"no directive, no server workload", [](shared::BaseContext&) {}},
      {"the same again", [](shared::BaseContext&) {}},
      {"a directive and a server workload",
       [&](shared::BaseContext& c) {
         c.set_directive(directive_a);
         c.server_workload_host = "api.example.com";
         c.server_workload_addr = tcp::endpoint(make_address("192.0.2.7"), 443);
       }},
      {"the server's address not known yet",
       [&](shared::BaseContext& c) {
         c.set_directive(directive_a);
         c.server_workload_host = "api.example.com";
       }},
      {"and known again",
       [&](shared::BaseContext& c) {
         c.set_directive(directive_a);
         c.server_workload_host = "api.example.com";
         c.server_workload_addr = tcp::endpoint(make_address("192.0.2.7"), 443);
       }},
      {"a third server workload: host and port differ",
       [&](shared::BaseContext& c) {
         c.set_directive(directive_a);
         c.server_workload_host = "other.example.com";
         c.server_workload_addr = tcp::endpoint(make_address("192.0.2.7"), 8443);
       }},
      {"a host that needs escaping, no address",
       [](shared::BaseContext& c) { c.server_workload_host = "h\x7f\"\xe2\x82"; }},
      {"a directive of the request's own with texts that need escaping",
       [](shared::BaseContext& c) {
         auto d = shared::testing::full_directive("caf\xc3\xa9");
         d.id = "p\\q\x01";
         d.resource_set_id.reset();
         d.client_workload = directive::ClientWorkload{std::nullopt, "tab\there", false};
         d.error = directive::ErrorMessage{"bad \xff byte", directive::EventSeverity::kWarning};
         c.set_directive(std::move(d));
       }},
      {"the same directive changed in place",
       [&](shared::BaseContext& c) {
         c.set_directive(directive_a);
         mutable_directive(c.directive).server_workload.name = "renamed";
       }},
      {"another connection ID and client address on the same record",
       [](shared::BaseContext& c) {
         c.connection_id = "another\nconnection";
         c.client_socket_addr = tcp::endpoint(make_address("2001:db8::1"), 1);
       }},
      {"another proxy port", [](shared::BaseContext& c) { c.proxy_port = 65535; }},
      {"back to the first", [](shared::BaseContext&) {}},
  };
  shared::EventReadyTexts ready;
  const HttpResponse response = ok_response();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    shared::BaseContext plain = base_context();
    step.change(plain);
    shared::BaseContext with_ready = plain;
    with_ready.event_ready_texts = &ready;
    for (const bool request : {true, false}) {
      shared::EventReadyTexts fresh;
      plain.event_ready_texts = &fresh;
      const auto expected = request
                                ? testing::written_request_event(plain, fixed_sources())
                                : testing::written_response_event(plain, response, fixed_sources());
      const auto written =
          request ? testing::written_request_event(with_ready, fixed_sources())
                  : testing::written_response_event(with_ready, response, fixed_sources());
      ASSERT_TRUE(expected && written);
      EXPECT_EQ(*written, *expected);
      // And the record's path agrees on the same context.
      const auto record = request ? testing::build_request_event(plain, fixed_sources())
                                  : testing::build_response_event(plain, response, fixed_sources());
      ASSERT_TRUE(record);
      EXPECT_EQ(*written, shared::event_json_text(*record));
    }
  }
}

// The response's fields as the written event lists them against the record's list, made by its
// own walk: names lowered, "set-cookie" redacted whatever its case, values that are not visible
// ASCII replaced, and every other value escaped as JSON wants.
TEST(EventReadyTexts, ResponseFieldsMatchTheRecordsList) {
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"Content-Type", "text/plain"},
      {"SET-COOKIE", "session=s3cr3t"},
      {"Set-Cookie", ""},
      {"set-cookie", "\x01"},
      {"X-Quoted", "a \"b\" \\c"},
      {"X-Tab", "a\tb"},
      {"X-Delete", "a\x7f"},
      {"X-Utf8", "caf\xc3\xa9"},
      {"X-Long-Name-That-Crosses-Two-Blocks-Of-Sixteen", std::string(100, 'v')},
      {"X-Long-Then-Odd", std::string(40, 'w') + "\""},
      {"x-EMPTY", ""},
      {"Weird\"Name", "v"},
      // The Kelvin sign's lower case is "k": the name is listed.
      {"Set-Coo\xe2\x84\xaaie", "kelvin-s3cr3t"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{", "v"},
  };
  HttpResponse response;
  response.head.result(404);
  response.head.version(10);
  for (const auto& k : cases) response.head.insert(k.name, k.value);
  shared::EventReadyTexts ready;
  auto c = base_context();
  c.event_ready_texts = &ready;
  const auto written = testing::written_response_event(c, response, fixed_sources());
  const auto record = testing::build_response_event(c, response, fixed_sources());
  ASSERT_TRUE(written && record);
  EXPECT_EQ(*written, shared::event_json_text(*record));
  const auto headers = nlohmann::json::parse(*written)["application"]["http"]["headers"];
  ASSERT_EQ(headers.size(), cases.size());
  EXPECT_EQ(headers[1], nlohmann::json({{"set-cookie", "***REDACTED***"}}));
  EXPECT_EQ(headers[6], nlohmann::json({{"x-delete", "invalid ASCII"}}));
  EXPECT_EQ(written->find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
