// The Host split that a request's steps share through the context's reading: it must always be
// the split of the text asked about, whatever that reading split before (an earlier request of
// the connection, another step, another Host).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestro/proxy/protocols/http/filters/destination_setter.hpp"
#include "kestro/proxy/protocols/http/filters/tunnel_host_guard.hpp"
#include "kestro/proxy/protocols/http/request_service_helpers.hpp"
#include "kestro/proxy/protocols/shared/host_text.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

// The split's value or its error text, so that both compare in one expectation.
std::string described(const core::Result<shared::HostPort>& split) {
  if (!split) return "error: " + split.error().message();
  return split->host + " port " + (split->port ? std::to_string(*split->port) : "none");
}

TEST(HostSplitReading, IsTheSplitOfTheTextAskedAboutInAnyOrder) {
  // Hosts that share a prefix or differ in case only, IP forms, and texts that fail (with
  // different texts): a reading that answered for the text before would show in one of them.
  const std::vector<std::string> hosts = {"api.example.test",      "API.Example.Test:8443",
                                          "api.example.test:8443", "192.0.2.7",
                                          "192.0.2.7:80",          "[2001:db8::1]:9000",
                                          "2001:db8::1",           "a:b:c",
                                          "Bad_Host:80",           "",
                                          "api.example.test:",     "api.example.test:+81",
                                          "api.example.test:99999"};
  shared::ParsedTarget reading;
  std::vector<std::string> order = hosts;
  order.insert(order.end(), hosts.rbegin(), hosts.rend());
  // Each text twice in a row, then after another one.
  for (const auto& host : hosts) {
    order.push_back(host);
    order.push_back(host);
  }
  for (const auto& host : order) {
    SCOPED_TRACE(host);
    EXPECT_EQ(described(reading.host_of(host)), described(shared::split_host_port(host)));
  }
}

TEST(HostSplitReading, OwnsItsTextAndMovesWithTheReading) {
  shared::ParsedTarget reading;
  {
    // The Host's bytes go (the read buffer is consumed) while the split is still read.
    std::string field = "Cached.Example:81";
    reading.host_of(field);
    field.assign("other.example:82");
  }
  EXPECT_EQ(described(reading.host_of("Cached.Example:81")), "cached.example port 81");

  shared::ParsedTarget moved(std::move(reading));
  EXPECT_EQ(described(moved.host_of("Cached.Example:81")), "cached.example port 81");
  // What is left behind, and a copy, still answer for whatever they are asked.
  EXPECT_EQ(described(reading.host_of("left.example")), "left.example port none");
  shared::ParsedTarget copy(moved);
  EXPECT_EQ(described(copy.host_of("copy.example:83")), "copy.example port 83");
  moved = std::move(copy);
  EXPECT_EQ(described(moved.host_of("Cached.Example:81")), "cached.example port 81");
}

// One context serves the steps of a connection's requests one after another, as a served
// connection's reading does: each request's steps see its own Host.
TEST(HostSplitReading, EachRequestsStepsSeeItsOwnHost) {
  shared::BaseContext context;
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"first.example:81", "http://first.example:81/p"},
      {"Second.Example:82", "http://second.example:82/p"},
      {"192.0.2.9", "http://192.0.2.9:80/p"},
      {"first.example:81", "http://first.example:81/p"},
  };
  for (const auto& [host, destination] : requests) {
    SCOPED_TRACE(host);
    context.request_headers = {{"host", host}};
    const auto target = target_from_host_header(context);
    const auto expected = shared::split_host_port(host);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->host, expected->host);
    EXPECT_EQ(target->port, expected->port.value_or(80));

    auto message =
        testing::message_with(testing::make_request(beast_http::verb::get, "/p", {{"Host", host}}));
    testing::run_filter(DestinationSetter::shared_instance(), context, message);
    ASSERT_TRUE(message.request.has_value()) << context.error_message.value_or("");
    EXPECT_EQ(message.request->head.target(), destination);
  }

  // A failed split of one request is not the next one's answer, nor the other way round.
  context.request_headers = {{"host", "a:b:c"}};
  const auto failed = target_from_host_header(context);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), shared::split_host_port("a:b:c").error().message());
  context.request_headers = {{"host", "after.example"}};
  EXPECT_TRUE(target_from_host_header(context).has_value());
}

TEST(HostSplitReading, TheTunnelGuardComparesTheRequestsOwnHost) {
  shared::BaseContext context;
  context.server_workload_host = "tunnel.example";
  context.tunnel_port = 443;
  // The reading split another Host before, as an earlier request's steps leave it.
  context.request_headers = {{"host", "elsewhere.example:443"}};
  ASSERT_TRUE(target_from_host_header(context).has_value());

  for (const std::string host : {"tunnel.example", "TUNNEL.example:443"}) {
    SCOPED_TRACE(host);
    context.request_headers = {{"host", host}};
    auto message =
        testing::message_with(testing::make_request(beast_http::verb::get, "/x", {{"Host", host}}));
    testing::run_filter(TunnelHostGuard::shared_instance(), context, message);
    EXPECT_TRUE(message.request.has_value());
    EXPECT_FALSE(context.response_produced);
  }
  context.request_headers = {{"host", "elsewhere.example:443"}};
  auto message = testing::message_with(
      testing::make_request(beast_http::verb::get, "/x", {{"Host", "elsewhere.example:443"}}));
  testing::run_filter(TunnelHostGuard::shared_instance(), context, message);
  ASSERT_TRUE(message.response.has_value());
  EXPECT_EQ(message.response->head.result_int(), 403u);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
