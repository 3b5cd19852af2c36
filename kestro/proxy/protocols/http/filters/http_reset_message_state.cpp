#include "kestro/proxy/protocols/http/filters/http_reset_message_state.hpp"

#include "kestro/core/log.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::http::filters::http_reset_message_state";

}  // namespace

HttpResetMessageState& HttpResetMessageState::shared_instance() {
  static HttpResetMessageState instance;
  return instance;
}

void HttpResetMessageState::run_at_once(shared::BaseContext& context,
                                        WorkloadMessage& /*message*/) {
  KESTRO_DEBUG(kTarget, "HttpResetMessageState filter start.");
  // Inline rather than awaited: the step never suspends, and this runs twice per request.
  reset_.apply(context);
  context.response_produced = false;
  KESTRO_DEBUG(kTarget, "HttpResetMessageState filter end.");
}

}  // namespace kestro::proxy::protocols::http::filters
