#pragma once

// Counts a request that reached the proxy by explicit steering (not through the transparent
// port), once per request, labelled from its directive. It reads the context alone, so a request
// the engine already answered is counted too.

#include <boost/asio/awaitable.hpp>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no per-request state (the context records that its request was counted): one object
// serves every chain.
class ExplicitSteeringMetricsHandler final : public Filter {
 public:
  explicit ExplicitSteeringMetricsHandler(controlplane::ProxyMetrics metrics)
      : metrics_(std::move(metrics)) {}

  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  controlplane::ProxyMetrics metrics_;
};

}  // namespace kestro::proxy::protocols::http::filters
