#include "kestro/controlplane/proxy_metrics.hpp"

#include <algorithm>
#include <map>

namespace kestro::controlplane {

struct ProxyMetrics::Families {
  MetricFamily<SteeringLabels> transparent_steering{
      "kestro_agent_proxy_transparent_steering_requests_total",
      "Requests that reached the proxy through its transparent port.", MetricType::Counter};
  MetricFamily<CredentialInjectionLabels> credential_injection{
      "kestro_agent_proxy_credential_injections_total",
      "Requests whose credentials the proxy injected, by outcome (failure when any injection of "
      "the request failed).",
      MetricType::Counter};
  MetricFamily<ProxyPortLabels> proxy_port_connections{
      "kestro_agent_proxy_port_connections_total", "Connections accepted per proxy listener port.",
      MetricType::Counter};
  MetricFamily<SteeringLabels> explicit_steering{
      "kestro_agent_proxy_explicit_steering_requests_total",
      "Requests explicitly steered to the proxy, by application protocol, resource set and "
      "workloads.",
      MetricType::Counter};
  MetricFamily<ProxyPortLabels> proxy_port_active{
      "kestro_agent_proxy_port_active_connections",
      "Connections currently open per proxy listener port.", MetricType::Gauge};
  MetricFamily<ResourceSetLabels> directive_requests{
      "kestro_agent_proxy_directive_requests_total",
      "Directive requests sent to the control plane.", MetricType::Counter};
  MetricFamily<ResourceSetLabels> directive_failures{
      "kestro_agent_proxy_directive_failures_total",
      "Directive requests to the control plane that failed.", MetricType::Counter};
  MetricFamily<ResourceSetLabels> credential_requests{
      "kestro_agent_proxy_credential_requests_total",
      "Credential requests sent to the control plane.", MetricType::Counter};
  MetricFamily<ResourceSetLabels> credential_failures{
      "kestro_agent_proxy_credential_failures_total",
      "Credential requests to the control plane that failed.", MetricType::Counter};
  MetricFamily<ComponentVersionLabels> component_version{"kestro_agent_component_version_info",
                                                         "The version of each running component.",
                                                         MetricType::Gauge};
  MetricFamily<ComponentHostnameLabels> component_hostname{
      "kestro_agent_component_hostname_info", "The host name each running component runs on.",
      MetricType::Gauge};
};

const ProxyMetrics& ProxyMetrics::shared() {
  // Never destroyed: connection tasks may still count while the process exits.
  static const auto* record = new ProxyMetrics(std::make_shared<Families>());
  return *record;
}

ProxyMetrics ProxyMetrics::make() { return ProxyMetrics(std::make_shared<Families>()); }

MetricFamily<SteeringLabels>& ProxyMetrics::transparent_steering() const {
  return families_->transparent_steering;
}
MetricFamily<CredentialInjectionLabels>& ProxyMetrics::credential_injection() const {
  return families_->credential_injection;
}
MetricFamily<ProxyPortLabels>& ProxyMetrics::proxy_port_connections() const {
  return families_->proxy_port_connections;
}
MetricFamily<SteeringLabels>& ProxyMetrics::explicit_steering() const {
  return families_->explicit_steering;
}
MetricFamily<ProxyPortLabels>& ProxyMetrics::proxy_port_active() const {
  return families_->proxy_port_active;
}
MetricFamily<ResourceSetLabels>& ProxyMetrics::directive_requests() const {
  return families_->directive_requests;
}
MetricFamily<ResourceSetLabels>& ProxyMetrics::directive_failures() const {
  return families_->directive_failures;
}
MetricFamily<ResourceSetLabels>& ProxyMetrics::credential_requests() const {
  return families_->credential_requests;
}
MetricFamily<ResourceSetLabels>& ProxyMetrics::credential_failures() const {
  return families_->credential_failures;
}
MetricFamily<ComponentVersionLabels>& ProxyMetrics::component_version() const {
  return families_->component_version;
}
MetricFamily<ComponentHostnameLabels>& ProxyMetrics::component_hostname() const {
  return families_->component_hostname;
}

namespace {

template <class Labels>
void write_family(const MetricFamily<Labels>& family, bool always, std::string& out) {
  // Keyed by the written labels: series that write alike become one line, and the order is
  // stable from one scrape to the next.
  std::map<std::string, std::int64_t> lines;
  for (const auto& [labels, value] : family.snapshot()) {
    lines[encode_labels(labels)] += value;
  }
  if (lines.empty() && !always) return;
  out += "# HELP ";
  out += family.name();
  out += ' ';
  out += family.help();
  out += "\n# TYPE ";
  out += family.name();
  out += family.type() == MetricType::Counter ? " counter\n" : " gauge\n";
  for (const auto& [labels, value] : lines) {
    out += family.name();
    out += '{';
    out += labels;
    out += "} ";
    out += std::to_string(value);
    out += '\n';
  }
}

}  // namespace

std::string write_prometheus_text(const ProxyMetrics& metrics) {
  std::string out;
  write_family(metrics.transparent_steering(), false, out);
  write_family(metrics.credential_injection(), true, out);
  write_family(metrics.proxy_port_connections(), false, out);
  write_family(metrics.explicit_steering(), true, out);
  write_family(metrics.proxy_port_active(), true, out);
  write_family(metrics.directive_requests(), false, out);
  write_family(metrics.directive_failures(), false, out);
  write_family(metrics.credential_requests(), false, out);
  write_family(metrics.credential_failures(), false, out);
  write_family(metrics.component_version(), false, out);
  write_family(metrics.component_hostname(), false, out);
  return out;
}

}  // namespace kestro::controlplane
