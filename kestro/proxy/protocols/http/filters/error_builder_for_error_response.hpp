#pragma once

// Marks the message as failed for its access event when the response going back to the client
// workload is a client or server error, whoever made it.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/protocols/http/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no state: one object serves every chain (shared_instance()).
class ErrorBuilderForErrorResponse final : public Filter {
 public:
  static ErrorBuilderForErrorResponse& shared_instance();

  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::protocols::http::filters
