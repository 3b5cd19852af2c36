#pragma once

// First filter of both chains: clears the context's message state and the mark that the engine
// produced the response, so each chain reports its own message.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/filter_chain.hpp"
#include "kestro/proxy/protocols/shared/filters/reset_message_state.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no per-request state: one object serves every chain (shared_instance()).
class HttpResetMessageState final : public ImmediateFilter {
 public:
  static HttpResetMessageState& shared_instance();

 private:
  void run_at_once(shared::BaseContext& context, WorkloadMessage& message) override;
  shared::filters::ResetMessageState reset_;
};

}  // namespace kestro::proxy::protocols::http::filters
