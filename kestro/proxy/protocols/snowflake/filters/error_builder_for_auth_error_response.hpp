#pragma once

// Watches a Snowflake server workload's answer to its login call: when the login was refused,
// the server's error text becomes the context's response error (severity Error), so that the
// access event says why. The response reaches the client workload byte for byte as it came.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/protocols/http/filter_chain.hpp"

namespace kestro::proxy::protocols::snowflake::filters {

// Holds no state: one object serves every chain of a Snowflake listener (shared_instance()).
class ErrorBuilderAuthErrorResponse final : public http::Filter {
 public:
  static ErrorBuilderAuthErrorResponse& shared_instance();

  // Waits only to read a login answer over the warehouse protocol.
  http::StepResult process(shared::BaseContext& context, http::WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::protocols::snowflake::filters
