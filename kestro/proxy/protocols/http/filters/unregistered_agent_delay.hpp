#pragma once

// Holds a request back while the agent is not yet registered with the control plane, so that the
// directive it needs can be issued; the policy lives in the handling object.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/unregistered_agent_delay.hpp"

namespace kestro::proxy::protocols::http::filters {

// It owns its handling; the production handling holds no per-request state, so one object
// serves every request of the chains that hold it. It reads neither the context nor the message,
// and waits whether or not the message holds a request.
class UnregisterAgentDelay final : public Filter {
 public:
  explicit UnregisterAgentDelay(std::unique_ptr<UnregisteredAgentHandling> handling);

  // Waits only while the agent is not known to be registered.
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  boost::asio::awaitable<void> delay();

  std::unique_ptr<UnregisteredAgentHandling> handling_;
};

}  // namespace kestro::proxy::protocols::http::filters
