#include "kestro/proxy/metrics/proxy_metrics.hpp"

#include <string_view>
#include <utility>

namespace kestro::proxy::metrics {

namespace {

std::optional<std::string> protocol_label(
    std::optional<protocols::shared::ApplicationProtocol> protocol) {
  if (!protocol) return std::nullopt;
  return std::string(protocols::shared::application_protocol_text(*protocol));
}

// `to` holds `from` (a text or a view of one), keeping the text buffer it already has.
template <class Text>
void assign_label(std::optional<std::string>& to, const std::optional<Text>& from) {
  if (!from) {
    to.reset();
  } else if (to) {
    to->assign(*from);
  } else {
    to.emplace(*from);
  }
}

}  // namespace

void fill_steering_labels(controlplane::SteeringLabels& labels,
                          const directive::AgentProxyDirective* directive,
                          std::optional<protocols::shared::ApplicationProtocol> protocol) {
  assign_label(labels.application_protocol,
               protocol ? std::optional<std::string_view>(
                              protocols::shared::application_protocol_text(*protocol))
                        : std::nullopt);
  static const std::optional<std::string> kAbsent;
  assign_label(labels.resource_set_id, directive != nullptr ? directive->resource_set_id : kAbsent);
  assign_label(labels.client_workload_id, directive != nullptr && directive->client_workload
                                              ? directive->client_workload->id
                                              : kAbsent);
  assign_label(labels.server_workload_id,
               directive != nullptr ? directive->server_workload.id : kAbsent);
}

void record_explicit_steering(const ProxyMetrics& metrics,
                              const directive::AgentProxyDirective* directive,
                              std::optional<protocols::shared::ApplicationProtocol> protocol) {
  // Filled in place: a worker's labels keep their text buffers from one request to the next, so
  // counting a request copies its ids without allocating.
  thread_local controlplane::SteeringLabels labels;
  fill_steering_labels(labels, directive, protocol);
  metrics.explicit_steering().add(labels, 1);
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
