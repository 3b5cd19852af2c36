#pragma once

// Clears the message state of a context (no error messages, result Passthrough, severity Info, no
// event), so that a chain reports its own message and not what an earlier chain found.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/shared/filters/shared_filter.hpp"

namespace kestro::proxy::protocols::shared::filters {

// Holds no state: one object serves every chain (shared_instance()).
class ResetMessageState final : public SharedFilter {
 public:
  static ResetMessageState& shared_instance();

  boost::asio::awaitable<void> process(BaseContext& context) override;

  // The same step without a coroutine, for callers that run it inline.
  static void apply(BaseContext& context) { context.reset_message_state(); }
};

}  // namespace kestro::proxy::protocols::shared::filters
