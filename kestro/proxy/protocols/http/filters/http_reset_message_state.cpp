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

StepResult HttpResetMessageState::process(shared::BaseContext& context,
                                          WorkloadMessage& /*message*/) {
  KESTRO_DEBUG(kTarget, "HttpResetMessageState filter start.");
  context.reset_message_state();
  context.response_produced = false;
  KESTRO_DEBUG(kTarget, "HttpResetMessageState filter end.");
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
