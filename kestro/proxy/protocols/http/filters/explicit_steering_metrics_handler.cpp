#include "kestro/proxy/protocols/http/filters/explicit_steering_metrics_handler.hpp"

#include "kestro/core/log.hpp"
#include "kestro/proxy/metrics/proxy_metrics.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::http::filters::explicit_steering_metrics_handler";

}  // namespace

StepResult ExplicitSteeringMetricsHandler::process(shared::BaseContext& context,
                                                   WorkloadMessage& /*message*/) {
  KESTRO_DEBUG(kTarget, "ExplicitSteeringMetricsHandler filter start.");
  if (context.steering_mode == shared::SteeringMode::Transparent) {
    KESTRO_DEBUG(kTarget,
                 "Skipping filter, because the traffic came via the transparent proxy port.");
    return StepResult::Continue();
  }
  if (context.explicit_steering_counted) return StepResult::Continue();
  context.explicit_steering_counted = true;
  metrics::record_explicit_steering(metrics_, context.directive ? &*context.directive : nullptr,
                                    context.application_protocol);
  KESTRO_DEBUG(kTarget, "ExplicitSteeringMetricsHandler filter end.");
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
