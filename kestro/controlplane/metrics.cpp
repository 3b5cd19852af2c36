#include "kestro/controlplane/metrics.hpp"

#include <initializer_list>
#include <utility>

namespace kestro::controlplane {

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

using Label = std::pair<std::string_view, std::string_view>;

std::string_view value_of(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view();
}

std::string encode(std::initializer_list<Label> labels) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) {
      out += ',';
    }
    first = false;
    out += name;
    out += "=\"";
    out += escape_label_value(value);
    out += '"';
  }
  return out;
}

prometheus::Labels to_map(std::initializer_list<Label> labels) {
  prometheus::Labels out;
  for (const auto& [name, value] : labels) {
    out.emplace(std::string(name), std::string(value));
  }
  return out;
}

// Mixes in presence as well as the text, so an absent value and "" are different keys.
void mix(std::size_t& seed, const std::optional<std::string>& v) {
  const std::size_t h = v ? std::hash<std::string>{}(*v) ^ 0x9e3779b97f4a7c15ull : 0x51ed27;
  seed ^= h + 0x9e3779b9 + (seed << 6) + (seed >> 2);
}

void mix(std::size_t& seed, std::string_view v) {
  seed ^= std::hash<std::string_view>{}(v) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
}

}  // namespace

std::string encode_labels(const SteeringLabels& l) {
  return encode({{"application_protocol", value_of(l.application_protocol)},
                 {"resource_set_id", value_of(l.resource_set_id)},
                 {"client_workload_id", value_of(l.client_workload_id)},
                 {"server_workload_id", value_of(l.server_workload_id)}});
}
std::string encode_labels(const ProxyPortLabels& l) {
  const std::string port = std::to_string(l.proxy_port);
  return encode({{"proxy_port", port}});
}
std::string encode_labels(const CredentialInjectionLabels& l) {
  return encode({{"application_protocol", value_of(l.application_protocol)},
                 {"success", value_of(l.success)}});
}
std::string encode_labels(const ResourceSetLabels& l) {
  return encode({{"resource_set_id", value_of(l.resource_set_id)}});
}
std::string encode_labels(const ComponentVersionLabels& l) {
  return encode({{"component", l.component}, {"version", l.version}});
}
std::string encode_labels(const ComponentHostnameLabels& l) {
  return encode({{"component", l.component}, {"hostname", l.hostname}});
}

prometheus::Labels to_prometheus_labels(const SteeringLabels& l) {
  return to_map({{"application_protocol", value_of(l.application_protocol)},
                 {"resource_set_id", value_of(l.resource_set_id)},
                 {"client_workload_id", value_of(l.client_workload_id)},
                 {"server_workload_id", value_of(l.server_workload_id)}});
}
prometheus::Labels to_prometheus_labels(const ProxyPortLabels& l) {
  const std::string port = std::to_string(l.proxy_port);
  return to_map({{"proxy_port", port}});
}
prometheus::Labels to_prometheus_labels(const CredentialInjectionLabels& l) {
  return to_map({{"application_protocol", value_of(l.application_protocol)},
                 {"success", value_of(l.success)}});
}
prometheus::Labels to_prometheus_labels(const ResourceSetLabels& l) {
  return to_map({{"resource_set_id", value_of(l.resource_set_id)}});
}
prometheus::Labels to_prometheus_labels(const ComponentVersionLabels& l) {
  return to_map({{"component", l.component}, {"version", l.version}});
}
prometheus::Labels to_prometheus_labels(const ComponentHostnameLabels& l) {
  return to_map({{"component", l.component}, {"hostname", l.hostname}});
}

std::size_t hash_value(const SteeringLabels& l) {
  std::size_t seed = 1;
  mix(seed, l.application_protocol);
  mix(seed, l.resource_set_id);
  mix(seed, l.client_workload_id);
  mix(seed, l.server_workload_id);
  return seed;
}
std::size_t hash_value(const ProxyPortLabels& l) {
  return std::hash<std::uint16_t>{}(l.proxy_port);
}
std::size_t hash_value(const CredentialInjectionLabels& l) {
  std::size_t seed = 2;
  mix(seed, l.application_protocol);
  mix(seed, l.success);
  return seed;
}
std::size_t hash_value(const ResourceSetLabels& l) {
  std::size_t seed = 3;
  mix(seed, l.resource_set_id);
  return seed;
}
std::size_t hash_value(const ComponentVersionLabels& l) {
  std::size_t seed = 4;
  mix(seed, std::string_view(l.component));
  mix(seed, std::string_view(l.version));
  return seed;
}
std::size_t hash_value(const ComponentHostnameLabels& l) {
  std::size_t seed = 5;
  mix(seed, std::string_view(l.component));
  mix(seed, std::string_view(l.hostname));
  return seed;
}

}  // namespace kestro::controlplane
