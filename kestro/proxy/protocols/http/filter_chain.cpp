#include "kestro/proxy/protocols/http/filter_chain.hpp"

#include <cstdint>
#include <string_view>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/duration_format.hpp"
#include "kestro/proxy/protocols/http/filters/connect_to_server.hpp"
#include "kestro/proxy/protocols/http/filters/server_workload_addr_settr.hpp"

namespace kestro::proxy::protocols::http {
namespace {

// The chain's timing lines keep the target they were first written under, which operators read.
constexpr std::string_view kTarget = "kestro_proxy::filter_chain";
// Forwarding keeps the lines, and the target, it had as a filter of its own.
constexpr std::string_view kForwardingTarget = filters::ConnectToServer::kLogTarget;

// The clock is read only when the timing lines will be written.
std::chrono::steady_clock::time_point start_time(bool timed) {
  return timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
}

// Whether the process's logging admits DEBUG lines for any target: the same first comparison that
// every enabled() check makes, made once per run.
bool debug_possible() {
  return static_cast<std::uint8_t>(core::log::Level::Debug) <=
         core::log::detail::g_max_level.load(std::memory_order_relaxed);
}

}  // namespace

ChainRun::ChainRun(const FilterChain& chain, shared::BaseContext& context, WorkloadMessage& message)
    : chain_(chain),
      context_(context),
      message_(message),
      timed_(core::log::enabled(core::log::Level::Debug, kTarget)),
      debug_possible_(debug_possible()) {
  start_ = start_time(timed_);
}

boost::asio::awaitable<void> ChainRun::next() {
  if (stage_ == Stage::kRequest) {
    const auto& uses = chain_.request_uses;
    while (index_ < chain_.request_steps.size()) {
      // Most steps act for every request: only a planned one asks the request's plan.
      if (index_ < uses.size() && uses[index_].step != cache::PlannedStep::kAlways &&
          leaves_out(index_)) {
        ++index_;
        continue;
      }
      StepResult result = chain_.request_steps[index_++]->process(context_, message_);
      if (result.waits()) return result.take_work();
    }
    stage_ = Stage::kRequestDone;
    KESTRO_DEBUG(kForwardingTarget, "ConnectToServer filter start.");
    if (message_.request) {
      stage_ = Stage::kForwarded;
      // The record reads the request's head, which forwarding takes.
      context_.request_headers.clear();
      return chain_.forwarding->send_out_request(message_, context_);
    }
  } else if (stage_ == Stage::kForwarded) {
    KESTRO_DEBUG(kForwardingTarget, "ConnectToServer filter end.");
    stage_ = Stage::kRequestDone;
  }
  if (stage_ == Stage::kRequestDone) {
    // The response's event names the server workload it came from; the engine's own answers
    // came from none.
    filters::ServerWorkloadAddrSettr::process(context_, message_.response);
    if (timed_) {
      KESTRO_DEBUG(kTarget, "Processed request in: {}",
                   format_duration(std::chrono::steady_clock::now() - start_));
      start_ = start_time(timed_);
    }
    stage_ = Stage::kResponse;
    index_ = 0;
  }
  if (stage_ == Stage::kResponse) {
    while (index_ < chain_.response_steps.size()) {
      StepResult result = chain_.response_steps[index_++]->process(context_, message_);
      if (result.waits()) return result.take_work();
    }
    stage_ = Stage::kDone;
    if (timed_) {
      KESTRO_DEBUG(kTarget, "Processed response in: {}",
                   format_duration(std::chrono::steady_clock::now() - start_));
    }
  }
  return {};
}

bool ChainRun::leaves_out(std::size_t index) const {
  if (index >= chain_.request_uses.size()) return false;
  const StepUse& use = chain_.request_uses[index];
  if (use.step == cache::PlannedStep::kAlways) return false;
  if (context_.directive) {
    // A directive made without a plan runs every step.
    const cache::DirectivePlan* plan = context_.directive.plan();
    if (plan == nullptr || plan->runs(use.step)) return false;
  }
  // The step would only write its lines.
  return !debug_possible_ || !core::log::enabled(core::log::Level::Debug, use.log_target);
}

void respond_with_status(std::uint16_t status, std::string body, shared::BaseContext& context,
                         WorkloadMessage& message) {
  context.response_produced = true;
  HttpResponse response;
  response.head.result(status);
  response.head.version(11);
  response.body.replace(std::move(body));
  // The record reads the request's head, which goes with it: a request the engine answers keeps
  // a list of its own (not the path a forwarded request takes).
  context.request_headers = context.request_headers.list();
  message.request.reset();
  message.response = std::move(response);
}

}  // namespace kestro::proxy::protocols::http
