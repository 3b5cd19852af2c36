#include "kestro/proxy/protocols/shared/filters/reset_message_state.hpp"

namespace kestro::proxy::protocols::shared::filters {

ResetMessageState& ResetMessageState::shared_instance() {
  static ResetMessageState instance;
  return instance;
}

boost::asio::awaitable<void> ResetMessageState::process(BaseContext& context) {
  apply(context);
  co_return;
}

}  // namespace kestro::proxy::protocols::shared::filters
