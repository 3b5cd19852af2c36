#pragma once

// Counts, once per request, whether the credential injection of the request succeeded: after the
// injecting filters, "failure" when any attempt failed, else "success"; nothing when none was
// attempted. Shared by the protocols: it reads the context alone.

#include <boost/asio/awaitable.hpp>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/shared/filters/shared_filter.hpp"

namespace kestro::proxy::protocols::shared::filters {

// Holds no per-request state: one object serves every chain.
class CredentialInjectionMetrics final : public SharedFilter {
 public:
  explicit CredentialInjectionMetrics(controlplane::ProxyMetrics metrics)
      : metrics_(std::move(metrics)) {}

  boost::asio::awaitable<void> process(BaseContext& context) override;

  // The same step without a coroutine.
  void apply(const BaseContext& context) const;

 private:
  controlplane::ProxyMetrics metrics_;
};

}  // namespace kestro::proxy::protocols::shared::filters
