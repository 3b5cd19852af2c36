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

boost::asio::awaitable<void> UnregisterAgentDelay::process(shared::BaseContext& /*context*/,
                                                           WorkloadMessage& /*message*/) {
  KESTRO_DEBUG(kTarget, "UnregisterAgentDelay filter start.");
  co_await handling_->delay_if_unregistered();
  KESTRO_DEBUG(kTarget, "UnregisterAgentDelay filter end.");
}

bool UnregisterAgentDelay::process_at_once(shared::BaseContext& /*context*/,
                                           WorkloadMessage& /*message*/) {
  if (!handling_->has_no_delay_now()) return false;
  KESTRO_DEBUG(kTarget, "UnregisterAgentDelay filter start.");
  KESTRO_DEBUG(kTarget, "UnregisterAgentDelay filter end.");
  return true;
}

}  // namespace kestro::proxy::protocols::http::filters
