#pragma once

// Counts a request that reached the proxy by explicit steering (not through the transparent
// port), once per request, labelled from its directive. It reads the context alone, so a request
// the engine already answered is counted too.

#include <boost/asio/awaitable.hpp>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/proxy/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds per-request state (whether it has counted): each chain needs a fresh instance.
class ExplicitSteeringMetricsHandler final : public ImmediateFilter {
 public:
  explicit ExplicitSteeringMetricsHandler(controlplane::ProxyMetrics metrics)
      : metrics_(std::move(metrics)) {}

  // The same step without a coroutine.
  void apply(const shared::BaseContext& context);

  bool recorded() const { return recorded_; }

 private:
  void run_at_once(shared::BaseContext& context, WorkloadMessage& message) override;
  controlplane::ProxyMetrics metrics_;
  bool recorded_ = false;
};

}  // namespace kestro::proxy::protocols::http::filters
