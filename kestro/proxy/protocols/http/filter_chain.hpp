#pragma once
// The step chain of an HTTP connection: the step type, the chain's shape, and the driver that
// runs one request through it; and the engine's own answer to the client workload.
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kestro/proxy/cache/directive_plan.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols::http {

namespace filters {
class RequestSender;
}  // namespace filters

// What a step hands back to the driver. Continue: the chain goes on with the next step at once.
// Wait: the step has work that really waits (a control-plane call, a body read, a lookup); the
// driver awaits that work, which finishes the step, and then goes on with the next step. A step
// that does not wait costs the request no coroutine frame.
class [[nodiscard]] StepResult {
 public:
  static StepResult Continue() { return StepResult(); }
  static StepResult Wait(boost::asio::awaitable<void> work) {
    StepResult result;
    result.work_ = std::move(work);
    return result;
  }

  bool waits() const { return work_.valid(); }
  boost::asio::awaitable<void> take_work() { return std::move(work_); }

 private:
  StepResult() = default;
  boost::asio::awaitable<void> work_;
};

// A request or response step. It reports failure only through the context or by answering the
// client workload; it never stops the chain. A step holds no per-request state: one object
// serves every request of the chains that hold it.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual StepResult process(shared::BaseContext& context, WorkloadMessage& message) = 0;
};

// When a request step acts: for every request (kAlways), or only for a request whose directive's
// plan names the step. Such a step does nothing for a request without a directive or whose plan
// leaves it out but write its DEBUG lines, under `log_target`: there it is called only while
// those lines are wanted.
struct StepUse {
  cache::PlannedStep step = cache::PlannedStep::kAlways;
  std::string_view log_target;
};

// The shape of a connection's chain, made once for the connection: its request steps, then
// forwarding (unless a step answered the request), then its response steps. Steps that serve
// every connection are shared; those of this chain alone live in `owned`.
struct FilterChain {
  boost::container::small_vector<Filter*, 18> request_steps;
  // The use of the request step at the same index; a step beyond its end acts for every request.
  boost::container::small_vector<StepUse, 18> request_uses;
  boost::container::small_vector<Filter*, 4> response_steps;
  // What sends a request no step answered on to the server workload; every chain has one.
  filters::RequestSender* forwarding = nullptr;
  boost::container::small_vector<std::unique_ptr<Filter>, 2> owned;
};

// One request's way through a chain, driven from its caller's coroutine so that the chain takes
// no frame of its own: next() runs every step that does not wait at once and hands back the first
// work that waits (a step's, or forwarding); the caller awaits it and calls next() again, until
// next() hands back no work (an invalid awaitable) and the chain is done. The chain, context and
// message must outlive the run.
//
// The way: every request step in order, whatever the earlier ones did, less the planned steps
// that the request's directive does not need (see StepUse); then forwarding, when the
// request is still in the message, and the recording of the address of the server workload the
// response came from; then every response step. The time of each half is logged at DEBUG
// ("Processed request in: 1.5ms", forwarding included, and "Processed response in: …").
class ChainRun {
 public:
  ChainRun(const FilterChain& chain, shared::BaseContext& context, WorkloadMessage& message);
  ChainRun(const ChainRun&) = delete;
  ChainRun& operator=(const ChainRun&) = delete;

  boost::asio::awaitable<void> next();

 private:
  // Whether the request step at `index` is left out for this request.
  bool leaves_out(std::size_t index) const;

  enum class Stage : std::uint8_t { kRequest, kForwarded, kRequestDone, kResponse, kDone };

  const FilterChain& chain_;
  shared::BaseContext& context_;
  WorkloadMessage& message_;
  std::chrono::steady_clock::time_point start_;
  std::size_t index_ = 0;
  Stage stage_ = Stage::kRequest;
  bool timed_;
  // Whether any target may write DEBUG lines: without, a planned step that the request does not
  // need is left out without asking its target.
  bool debug_possible_;
};

// The engine answers the client workload itself: `status` with no headers of its own and `body`
// as its whole body. The request leaves the message; an earlier response is replaced.
void respond_with_status(std::uint16_t status, std::string body, shared::BaseContext& context,
                         WorkloadMessage& message);

}  // namespace kestro::proxy::protocols::http
