#include "kestro/proxy/protocols/http/filters/tunnel_host_guard.hpp"

#include <gtest/gtest.h>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

// A tunnelled request as the filters before the guard leave it.
struct Tunnelled {
  shared::BaseContext context;
  WorkloadMessage message;
};

Tunnelled tunnelled(std::optional<std::string> tunnel_host, std::string host_header,
                    std::optional<std::uint16_t> tunnel_port = std::nullopt) {
  Tunnelled t;
  t.context.server_workload_host = std::move(tunnel_host);
  t.context.tunnel_port = tunnel_port;
  directive::AgentProxyDirective directive;
  directive.id = "tunnel-policy";
  t.context.directive = directive;
  t.context.request_headers = {{"host", host_header}};
  t.message = testing::message_with(
      testing::make_request(beast_http::verb::get, "/x", {{"Host", host_header}}));
  return t;
}

TEST(TunnelHostGuard, ARequestForTheTunnelsHostAndPortKeepsItsDirective) {
  struct Case {
    std::string tunnel_host;
    std::uint16_t tunnel_port;
    std::string host_header;
  };
  const std::vector<Case> cases = {
      // A Host without a port names 443, the default of https.
      {"api.example.test", 443, "api.example.test"},
      {"api.example.test", 443, "API.Example.Test"},
      {"api.example.test", 443, "api.example.test:443"},
      {"api.example.test", 8443, "api.example.test:8443"},
      {"api.example.test", 8443, "Api.Example.Test:+8443"},
      // A tunnel to an IPv6 address holds it without brackets; the Host header brackets it.
      {"::1", 9443, "[::1]:9443"},
      {"::1", 9443, "[0:0::1]:9443"},
      {"::1", 443, "::1"},
      {"::ffff:1.2.3.4", 443, "[::ffff:1.2.3.4]:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tunnel_host + " / " + c.host_header);
    auto t = tunnelled(c.tunnel_host, c.host_header, c.tunnel_port);
    testing::run_filter(TunnelHostGuard::shared_instance(), t.context, t.message);
    EXPECT_TRUE(t.message.request.has_value());
    EXPECT_FALSE(t.message.response.has_value());
    ASSERT_TRUE(t.context.directive.has_value());
    EXPECT_FALSE(t.context.error_message.has_value());
  }
}

// A request for the tunnel's host on another port would take the tunnel's credentials to a
// service the client did not open the tunnel to.
TEST(TunnelHostGuard, ARequestForAnotherPortOfTheTunnelsHostIsRefused) {
  struct Case {
    std::string tunnel_host;
    std::uint16_t tunnel_port;
    std::string host_header;
    std::string mismatch;
  };
  const std::vector<Case> cases = {
      {"nx.test", 8443, "nx.test",
       "Directive host 'nx.test:8443' does not match the original host 'nx.test:443'"},
      {"nx.test", 8443, "NX.test:8080",
       "Directive host 'nx.test:8443' does not match the original host 'nx.test:8080'"},
      {"nx.test", 443, "nx.test:80",
       "Directive host 'nx.test:443' does not match the original host 'nx.test:80'"},
      {"::1", 9443, "[::1]:9444",
       "Directive host '[::1]:9443' does not match the original host '[::1]:9444'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_header);
    auto t = tunnelled(c.tunnel_host, c.host_header, c.tunnel_port);
    testing::run_filter(TunnelHostGuard::shared_instance(), t.context, t.message);
    EXPECT_FALSE(t.message.request.has_value());
    ASSERT_TRUE(t.message.response.has_value());
    EXPECT_EQ(t.message.response->head.result_int(), 403u);
    EXPECT_EQ(t.message.response->body.bytes(), "Host does not match the tunnel's host.");
    EXPECT_FALSE(t.context.directive.has_value());
    EXPECT_EQ(t.context.error_message,
              "Kestro: Directive host doesn't match original host: " + c.mismatch + ".");
    EXPECT_EQ(t.context.event_severity, directive::EventSeverity::kError);
  }
}

TEST(TunnelHostGuard, ARequestForAnotherHostLosesTheDirectiveAndIsRefused) {
  const kestro::testing::LogCapture logs;
  auto t = tunnelled("api.example.test", "attacker.example.test:443", 443);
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
