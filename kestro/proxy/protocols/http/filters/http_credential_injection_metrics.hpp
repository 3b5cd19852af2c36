#pragma once

// The HTTP chain's place for the shared credential-injection count; it never looks at the
// message.

#include <boost/asio/awaitable.hpp>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/proxy/filter_chain.hpp"
#include "kestro/proxy/protocols/shared/filters/credential_injection_metrics_handler.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no per-request state: one object serves every chain.
class HttpCredentialInjectionMetrics final : public ImmediateFilter {
 public:
  explicit HttpCredentialInjectionMetrics(controlplane::ProxyMetrics metrics)
      : metrics_(std::move(metrics)) {}

 private:
  void run_at_once(shared::BaseContext& context, WorkloadMessage& message) override;
  shared::filters::CredentialInjectionMetrics metrics_;
};

}  // namespace kestro::proxy::protocols::http::filters
