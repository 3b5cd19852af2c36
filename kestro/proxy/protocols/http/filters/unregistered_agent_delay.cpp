#include "kestro/proxy/protocols/http/filters/unregistered_agent_delay.hpp"

#include <utility>

#include "kestro/core/log.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::http::filters::unregistered_agent_delay";

}  // namespace

UnregisterAgentDelay::UnregisterAgentDelay(std::unique_ptr<UnregisteredAgentHandling> handling)
    : handling_(std::move(handling)) {}

StepResult UnregisterAgentDelay::process(shared::BaseContext& /*context*/,
                                         WorkloadMessage& /*message*/) {
  KESTRO_DEBUG(kTarget, "UnregisterAgentDelay filter start.");
  if (!handling_->has_no_delay_now()) return StepResult::Wait(delay());
  KESTRO_DEBUG(kTarget, "UnregisterAgentDelay filter end.");
  return StepResult::Continue();
}

boost::asio::awaitable<void> UnregisterAgentDelay::delay() {
  co_await handling_->delay_if_unregistered();
  KESTRO_DEBUG(kTarget, "UnregisterAgentDelay filter end.");
}

}  // namespace kestro::proxy::protocols::http::filters
