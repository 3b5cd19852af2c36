#include "kestro/proxy/metrics/proxy_metrics.hpp"

#include <utility>

namespace kestro::proxy::metrics {

namespace {

std::optional<std::string> protocol_label(
    std::optional<protocols::shared::ApplicationProtocol> protocol) {
  if (!protocol) return std::nullopt;
  return std::string(protocols::shared::application_protocol_text(*protocol));
}

}  // namespace

controlplane::SteeringLabels steering_labels(
    const directive::AgentProxyDirective* directive,
    std::optional<protocols::shared::ApplicationProtocol> protocol) {
  controlplane::SteeringLabels labels;
  labels.application_protocol = protocol_label(protocol);
  if (directive != nullptr) {
    labels.resource_set_id = directive->resource_set_id;
    if (directive->client_workload) labels.client_workload_id = directive->client_workload->id;
    labels.server_workload_id = directive->server_workload.id;
  }
  return labels;
}

void record_explicit_steering(const ProxyMetrics& metrics,
                              const directive::AgentProxyDirective* directive,
                              std::optional<protocols::shared::ApplicationProtocol> protocol) {
  metrics.explicit_steering().add(steering_labels(directive, protocol), 1);
}

void record_credential_injection(const ProxyMetrics& metrics,
                                 std::optional<protocols::shared::ApplicationProtocol> protocol,
                                 std::string outcome) {
  metrics.credential_injection().add(
      controlplane::CredentialInjectionLabels{protocol_label(protocol), std::move(outcome)}, 1);
}

void increment_proxy_port_gauge(const ProxyMetrics& metrics, std::uint16_t port) {
  metrics.proxy_port_active().add(controlplane::ProxyPortLabels{port}, 1);
}

void decrement_proxy_port_gauge(const ProxyMetrics& metrics, std::uint16_t port) {
  metrics.proxy_port_active().add(controlplane::ProxyPortLabels{port}, -1);
}

}  // namespace kestro::proxy::metrics
