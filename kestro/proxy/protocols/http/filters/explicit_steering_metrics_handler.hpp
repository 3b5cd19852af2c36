#pragma once

// Counts a request that reached the proxy by explicit steering (not through the transparent
// port), once per request, labelled from its directive. It reads the context alone, so a request
// the engine already answered is counted too.

#include <boost/asio/awaitable.hpp>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/proxy/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds per-request state (whether it has counted): each chain needs a fresh instance.
class ExplicitSteeringMetricsHandler final : public Filter {
 public:
  explicit ExplicitSteeringMetricsHandler(controlplane::ProxyMetrics metrics)
      : metrics_(std::move(metrics)) {}

  boost::asio::awaitable<void> process(shared::BaseContext& context,
                                       WorkloadMessage& message) override;
  bool process_at_once(shared::BaseContext& context, WorkloadMessage& message) override;

  // The same step without a coroutine.
  void apply(const shared::BaseContext& context);

  bool recorded() const { return recorded_; }

 private:
  // The whole of the filter's work: it never waits.
  void run_at_once(shared::BaseContext& context, WorkloadMessage& message);
  controlplane::ProxyMetrics metrics_;
  bool recorded_ = false;
};

}  // namespace kestro::proxy::protocols::http::filters
