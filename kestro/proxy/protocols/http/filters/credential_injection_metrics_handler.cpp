#include "kestro/proxy/protocols/http/filters/credential_injection_metrics_handler.hpp"

#include <algorithm>

#include "kestro/core/log.hpp"
#include "kestro/proxy/metrics/proxy_metrics.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

// The target it was first written under, which operators read.
constexpr std::string_view kTarget =
    "kestro_proxy::protocols::shared::filters::credential_injection_metrics_handler";

}  // namespace

StepResult CredentialInjectionMetrics::process(shared::BaseContext& context,
                                               WorkloadMessage& /*message*/) {
  KESTRO_DEBUG(kTarget, "CredentialInjectionMetrics filter start.");
  const auto& results = context.credential_injection_results;
  if (results.empty()) return StepResult::Continue();
  const bool failed =
      std::find(results.begin(), results.end(), shared::kInjectionFailed) != results.end();
  metrics::record_credential_injection(metrics_, context.application_protocol,
                                       failed ? "failure" : "success");
  KESTRO_DEBUG(kTarget, "CredentialInjectionMetrics filter end.");
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
