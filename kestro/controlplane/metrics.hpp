#pragma once

// The label sets of the proxy's metrics. Each keys one series of a labelled counter or gauge
// family and writes itself in the Prometheus text format: its labels in a fixed order, values
// escaped (`\\`, `\"`, `\n`), an absent value written as "".

#include <prometheus/labels.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::controlplane {

struct SteeringLabels {
  std::optional<std::string> application_protocol;
  std::optional<std::string> resource_set_id;
  std::optional<std::string> client_workload_id;
  std::optional<std::string> server_workload_id;
  friend bool operator==(const SteeringLabels&, const SteeringLabels&) = default;
};

struct ProxyPortLabels {
  std::uint16_t proxy_port = 0;
  friend bool operator==(const ProxyPortLabels&, const ProxyPortLabels&) = default;
};

struct CredentialInjectionLabels {
  std::optional<std::string> application_protocol;
  std::optional<std::string> success;  // "success" or "failure"
  friend bool operator==(const CredentialInjectionLabels&,
                         const CredentialInjectionLabels&) = default;
};

struct ResourceSetLabels {
  std::optional<std::string> resource_set_id;
  friend bool operator==(const ResourceSetLabels&, const ResourceSetLabels&) = default;
};

struct ComponentVersionLabels {
  std::string component;
  std::string version;
  friend bool operator==(const ComponentVersionLabels&, const ComponentVersionLabels&) = default;
};

struct ComponentHostnameLabels {
  std::string component;
  std::string hostname;
  friend bool operator==(const ComponentHostnameLabels&, const ComponentHostnameLabels&) = default;
};

// A label value as the text format writes it between its quotes.
std::string escape_label_value(std::string_view value);

// `name="value",name="value"`, in the set's label order; the braces are the writer's.
std::string encode_labels(const SteeringLabels& labels);
std::string encode_labels(const ProxyPortLabels& labels);
std::string encode_labels(const CredentialInjectionLabels& labels);
std::string encode_labels(const ResourceSetLabels& labels);
std::string encode_labels(const ComponentVersionLabels& labels);
std::string encode_labels(const ComponentHostnameLabels& labels);

// The same labels for a prometheus-cpp family (which writes them itself, escaped, in name order).
prometheus::Labels to_prometheus_labels(const SteeringLabels& labels);
prometheus::Labels to_prometheus_labels(const ProxyPortLabels& labels);
prometheus::Labels to_prometheus_labels(const CredentialInjectionLabels& labels);
prometheus::Labels to_prometheus_labels(const ResourceSetLabels& labels);
prometheus::Labels to_prometheus_labels(const ComponentVersionLabels& labels);
prometheus::Labels to_prometheus_labels(const ComponentHostnameLabels& labels);

std::size_t hash_value(const SteeringLabels& labels);
std::size_t hash_value(const ProxyPortLabels& labels);
std::size_t hash_value(const CredentialInjectionLabels& labels);
std::size_t hash_value(const ResourceSetLabels& labels);
std::size_t hash_value(const ComponentVersionLabels& labels);
std::size_t hash_value(const ComponentHostnameLabels& labels);

// Hashes a label set on all its fields, so equal values select the same series.
struct LabelSetHash {
  template <class L>
  std::size_t operator()(const L& labels) const {
    return hash_value(labels);
  }
};

}  // namespace kestro::controlplane
