#pragma once

// First filter of both chains: clears the context's message state and the mark that the engine
// produced the response, so each chain reports its own message.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/protocols/http/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no state: one object serves every chain (shared_instance()).
class HttpResetMessageState final : public Filter {
 public:
  static HttpResetMessageState& shared_instance();

  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::protocols::http::filters
