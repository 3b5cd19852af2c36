// No credential value, token or other secret of a request can reach a metric: the labels come
// from the protocol, the directive's identifiers and the injection outcome only.

#include <gtest/gtest.h>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/proxy/protocols/http/filters/credential_injection_metrics_handler.hpp"
#include "kestro/proxy/protocols/http/filters/explicit_steering_metrics_handler.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::metrics {
namespace {

namespace http_filters = protocols::http::filters;
using controlplane::ProxyMetrics;

constexpr std::string_view kSecret = "s3cr3t-SENTINEL-value";

TEST(ProxyMetricsSecrets, NoSecretOfTheRequestReachesTheWrittenMetrics) {
  const std::string secret(kSecret);
  directive::AgentProxyDirective directive;
  directive.id = "directive-" + secret;
  directive.resource_set_id = "rs";
  directive.client_workload = directive::ClientWorkload{"cw", "client " + secret, false};
  directive.server_workload.id = "sw";
  directive.server_workload.name = secret;
  directive.server_workload.filters =
      directive::AgentProxyDirectiveFilters{directive::AgentProxyDirectiveFiltersInject{
          directive::AgentProxyDirectiveFiltersInject::Kind::kPostgres,
          directive::AgentProxyDirectiveFiltersInjectUsernamePassword{"user", secret}}};

  protocols::shared::BaseContext context;
  context.directive = directive;
  context.application_protocol = protocols::shared::ApplicationProtocol::Postgres;
  context.server_workload_host = secret + ".example";
  context.error_message = "bad token " + secret;
  context.request_headers.push_back({"authorization", "Bearer " + secret});
  context.push_injection_result(protocols::shared::kInjectionSucceeded);
  auto message = http_filters::testing::message_with(http_filters::testing::make_request(
      protocols::http::beast_http::verb::get, "/p?token=" + secret,
      {{"Authorization", "Bearer " + secret}}));

  const auto metrics = ProxyMetrics::make();
  http_filters::ExplicitSteeringMetricsHandler steering(metrics);
  http_filters::CredentialInjectionMetrics injection(metrics);
  http_filters::testing::run_filter(steering, context, message);
  http_filters::testing::run_filter(injection, context, message);

  const auto text = controlplane::write_prometheus_text(metrics);
  EXPECT_NE(text.find("{application_protocol=\"postgres\",resource_set_id=\"rs\","
                      "client_workload_id=\"cw\",server_workload_id=\"sw\"} 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{application_protocol=\"postgres\",success=\"success\"} 1"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("SENTINEL"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestro::proxy::metrics
