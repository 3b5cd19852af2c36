#include "kestro/proxy/protocols/http/filters/http_credential_injection_metrics.hpp"

namespace kestro::proxy::protocols::http::filters {

void HttpCredentialInjectionMetrics::run_at_once(shared::BaseContext& context,
                                                 WorkloadMessage& /*message*/) {
  // Inline rather than awaited: the step never suspends.
  metrics_.apply(context);
}

}  // namespace kestro::proxy::protocols::http::filters
