#include "kestro/proxy/protocols/http/filters/tunnel_host_guard.hpp"

#include <gtest/gtest.h>

#include "kestro/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/log_capture.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

// A tunnelled request as the filters before the guard leave it.
struct Tunnelled {
  shared::BaseContext context;
  WorkloadMessage message;
};

Tunnelled tunnelled(std::optional<std::string> tunnel_host, std::string host_header) {
  Tunnelled t;
  t.context.server_workload_host = std::move(tunnel_host);
  directive::AgentProxyDirective directive;
  directive.id = "tunnel-policy";
  t.context.directive = directive;
  t.context.request_headers = {{"host", host_header}};
  t.message = testing::message_with(
      testing::make_request(beast_http::verb::get, "/x", {{"Host", host_header}}));
  return t;
}

TEST(TunnelHostGuard, ARequestForTheTunnelsHostKeepsItsDirective) {
  for (const std::string host : {"api.example.test", "API.Example.Test", "api.example.test:8443"}) {
    SCOPED_TRACE(host);
    auto t = tunnelled("api.example.test", host);
    testing::run_filter(TunnelHostGuard::shared_instance(), t.context, t.message);
    EXPECT_TRUE(t.message.request.has_value());
    EXPECT_FALSE(t.message.response.has_value());
    ASSERT_TRUE(t.context.directive.has_value());
    EXPECT_FALSE(t.context.error_message.has_value());
  }
  // A tunnel to an IPv6 address, named in brackets by its CONNECT target.
  auto v6 = tunnelled("[::1]", "[::1]:443");
  testing::run_filter(TunnelHostGuard::shared_instance(), v6.context, v6.message);
  EXPECT_TRUE(v6.message.request.has_value());
}

TEST(TunnelHostGuard, ARequestForAnotherHostLosesTheDirectiveAndIsRefused) {
  const kestro::testing::LogCapture logs;
  auto t = tunnelled("api.example.test", "attacker.example.test:443");
  testing::run_filter(TunnelHostGuard::shared_instance(), t.context, t.message);
  EXPECT_FALSE(t.message.request.has_value());
  ASSERT_TRUE(t.message.response.has_value());
  EXPECT_EQ(t.message.response->head.result_int(), 403u);
  EXPECT_EQ(t.message.response->body.bytes(), "Host does not match the tunnel's host.");
  EXPECT_FALSE(t.context.directive.has_value());
  EXPECT_EQ(t.context.error_message,
            "Kestro: Directive host doesn't match original host: Directive host "
            "'api.example.test' does not match the original host 'attacker.example.test'.");
  EXPECT_EQ(t.context.event_severity, directive::EventSeverity::kError);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
