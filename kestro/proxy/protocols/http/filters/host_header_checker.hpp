#pragma once

// Answers a request without a Host header with 400: the destination and the directive are both
// found from that header.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/protocols/http/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no state: one object serves every chain (shared_instance()).
class HostHeaderChecker final : public Filter {
 public:
  static HostHeaderChecker& shared_instance();

  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::protocols::http::filters
