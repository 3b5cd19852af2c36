#include "kestro/proxy/protocols/http/filters/http_credential_injection_metrics.hpp"

namespace kestro::proxy::protocols::http::filters {

boost::asio::awaitable<void> HttpCredentialInjectionMetrics::process(shared::BaseContext& context,
                                                                     WorkloadMessage& /*message*/) {
  // Inline rather than awaited: the step never suspends.
  metrics_.apply(context);
  co_return;
}

}  // namespace kestro::proxy::protocols::http::filters
