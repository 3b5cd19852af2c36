#pragma once

// First filter of both chains: clears the context's message state and the mark that the engine
// produced the response, so each chain reports its own message.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/filter_chain.hpp"
#include "kestro/proxy/protocols/shared/filters/reset_message_state.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no per-request state: one object serves every chain (shared_instance()).
class HttpResetMessageState final : public Filter {
 public:
  static HttpResetMessageState& shared_instance();

  boost::asio::awaitable<void> process(shared::BaseContext& context,
                                       WorkloadMessage& message) override;
  bool process_at_once(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  // The whole of the filter's work: it never waits.
  void run_at_once(shared::BaseContext& context, WorkloadMessage& message);
  shared::filters::ResetMessageState reset_;
};

}  // namespace kestro::proxy::protocols::http::filters
