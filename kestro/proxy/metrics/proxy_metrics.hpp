#pragma once

// The engine's updates of the proxy's metric families: explicitly steered requests, the outcome
// of credential injection, and the open connections of each listener port. Synchronous, and they
// cannot fail. Every label comes from identifiers (protocol, resource set, workload ids) or the
// outcome text; no credential value can reach a metric.

#include <cstdint>
#include <optional>
#include <string>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/proxy/protocols/shared/application_protocol.hpp"

namespace kestro::proxy::metrics {

using controlplane::ProxyMetrics;

// Makes `labels` the labels of an explicitly steered request: the protocol's label text, the
// directive's resource set, its client workload's id and its target workload's id, each absent
// when missing. The texts are written into the buffers `labels` already has.
void fill_steering_labels(controlplane::SteeringLabels& labels,
                          const directive::AgentProxyDirective* directive,
                          std::optional<protocols::shared::ApplicationProtocol> protocol);

// +1 on the explicit-steering series of those labels.
void record_explicit_steering(const ProxyMetrics& metrics,
                              const directive::AgentProxyDirective* directive,
                              std::optional<protocols::shared::ApplicationProtocol> protocol);

// +1 on the credential-injection series {protocol label or absent, `outcome`}; `outcome` is
// "success" or "failure".
void record_credential_injection(const ProxyMetrics& metrics,
                                 std::optional<protocols::shared::ApplicationProtocol> protocol,
                                 std::string outcome);

// +1 and -1 on the open-connections series of `port`.
void increment_proxy_port_gauge(const ProxyMetrics& metrics, std::uint16_t port);
void decrement_proxy_port_gauge(const ProxyMetrics& metrics, std::uint16_t port);

}  // namespace kestro::proxy::metrics
