#include "kestro/proxy/metrics/proxy_metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kestro::proxy::metrics {
namespace {

using controlplane::CredentialInjectionLabels;
using controlplane::ProxyPortLabels;
using controlplane::SteeringLabels;
using protocols::shared::ApplicationProtocol;

directive::AgentProxyDirective make_directive(std::optional<std::string> resource_set_id,
                                              std::optional<directive::ClientWorkload> client,
                                              std::optional<std::string> server_id) {
  directive::AgentProxyDirective d;
  d.id = "directive-1";
  d.resource_set_id = std::move(resource_set_id);
  d.client_workload = std::move(client);
  d.server_workload.id = std::move(server_id);
  return d;
}

TEST(SteeringLabels, ComeFromTheProtocolAndTheDirectiveIdentifiers) {
  const auto full = make_directive("rs", directive::ClientWorkload{"cw", "client", false}, "sw");
  const auto bare = make_directive(std::nullopt, std::nullopt, std::nullopt);
  const auto nameless_client =
      make_directive("", directive::ClientWorkload{std::nullopt, "client", false}, "sw");
  struct Case {
    const char* name;
    const directive::AgentProxyDirective* directive;
    std::optional<ApplicationProtocol> protocol;
    SteeringLabels expected;
  };
  const std::vector<Case> cases = {
      {"no directive",
       nullptr,
       ApplicationProtocol::HTTP,
       {"http", std::nullopt, std::nullopt, std::nullopt}},
      {"nothing at all", nullptr, std::nullopt, {}},
      {"full directive", &full, ApplicationProtocol::Postgres, {"postgres", "rs", "cw", "sw"}},
      {"unspecified protocol, bare directive",
       &bare,
       ApplicationProtocol::Unspecified,
       {"unspecified", std::nullopt, std::nullopt, std::nullopt}},
      {"client without id, empty resource set",
       &nameless_client,
       std::nullopt,
       {std::nullopt, "", std::nullopt, "sw"}},
  };
  // One object through every case, as a worker's labels go from one request to the next.
  SteeringLabels labels;
  for (const auto& c : cases) {
    fill_steering_labels(labels, c.directive, c.protocol);
    EXPECT_EQ(labels, c.expected) << c.name;
  }
}

TEST(ProxyMetricOperations, UpdateTheirFamilies) {
  const auto directive =
      make_directive("rs", directive::ClientWorkload{"cw", std::nullopt, false}, "sw");
  struct Case {
    const char* name;
    std::function<void(const ProxyMetrics&)> run;
    std::function<void(const ProxyMetrics&)> check;
  };
  const std::vector<Case> cases = {
      {"the same directive and protocol twice: one series at 2",
       [&](const ProxyMetrics& m) {
         record_explicit_steering(m, &directive, ApplicationProtocol::HTTP);
         record_explicit_steering(m, &directive, ApplicationProtocol::HTTP);
       },
       [](const ProxyMetrics& m) {
         EXPECT_EQ(m.explicit_steering().size(), 1u);
         EXPECT_EQ(m.explicit_steering().value({"http", "rs", "cw", "sw"}), 2);
       }},
      {"no directive: only the protocol is filled",
       [](const ProxyMetrics& m) {
         record_explicit_steering(m, nullptr, ApplicationProtocol::Redis);
       },
       [](const ProxyMetrics& m) {
         EXPECT_EQ(m.explicit_steering().value({"redis", std::nullopt, std::nullopt, std::nullopt}),
                   1);
         EXPECT_NE(controlplane::write_prometheus_text(m).find(
                       "{application_protocol=\"redis\",resource_set_id=\"\",client_workload_id="
                       "\"\",server_workload_id=\"\"} 1\n"),
                   std::string::npos);
       }},
      {"injection: unspecified and failure, no protocol and success",
       [](const ProxyMetrics& m) {
         record_credential_injection(m, ApplicationProtocol::Unspecified, "failure");
         record_credential_injection(m, std::nullopt, "success");
       },
       [](const ProxyMetrics& m) {
         EXPECT_EQ(m.credential_injection().value({"unspecified", "failure"}), 1);
         EXPECT_EQ(m.credential_injection().value({std::nullopt, "success"}), 1);
         EXPECT_EQ(m.credential_injection().value({"", "success"}), std::nullopt);
         EXPECT_NE(controlplane::write_prometheus_text(m).find(
                       "{application_protocol=\"\",success=\"success\"} 1\n"),
                   std::string::npos);
       }},
      {"port gauge: up twice, down once; down alone goes below zero",
       [](const ProxyMetrics& m) {
         increment_proxy_port_gauge(m, 8000);
         increment_proxy_port_gauge(m, 8000);
         decrement_proxy_port_gauge(m, 8000);
         decrement_proxy_port_gauge(m, 9000);
       },
       [](const ProxyMetrics& m) {
         EXPECT_EQ(m.proxy_port_active().value(ProxyPortLabels{8000}), 1);
         EXPECT_EQ(m.proxy_port_active().value(ProxyPortLabels{9000}), -1);
         EXPECT_EQ(m.proxy_port_connections().size(), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = ProxyMetrics::make();
    c.run(metrics);
    c.check(metrics);
  }
}

}  // namespace
}  // namespace kestro::proxy::metrics
