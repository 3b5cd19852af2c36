#pragma once

// Counts, once per request, whether the credential injection of the request succeeded: after the
// injecting filters, "failure" when any attempt failed, else "success"; nothing when none was
// attempted. It reads the context alone.

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no per-request state: one object serves every chain.
class CredentialInjectionMetrics final : public Filter {
 public:
  explicit CredentialInjectionMetrics(controlplane::ProxyMetrics metrics)
      : metrics_(std::move(metrics)) {}

  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  controlplane::ProxyMetrics metrics_;
};

}  // namespace kestro::proxy::protocols::http::filters
