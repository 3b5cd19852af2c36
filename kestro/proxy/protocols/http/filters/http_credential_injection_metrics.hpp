#pragma once

// The HTTP chain's place for the shared credential-injection count; it never looks at the
// message.

#include <boost/asio/awaitable.hpp>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/proxy/filter_chain.hpp"
#include "kestro/proxy/protocols/shared/filters/credential_injection_metrics_handler.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no per-request state: one object serves every chain.
class HttpCredentialInjectionMetrics final : public Filter {
 public:
  explicit HttpCredentialInjectionMetrics(controlplane::ProxyMetrics metrics)
      : metrics_(std::move(metrics)) {}

  boost::asio::awaitable<void> process(shared::BaseContext& context,
                                       WorkloadMessage& message) override;
  bool process_at_once(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  // The whole of the filter's work: it never waits.
  void run_at_once(shared::BaseContext& context, WorkloadMessage& message);
  shared::filters::CredentialInjectionMetrics metrics_;
};

}  // namespace kestro::proxy::protocols::http::filters
