#include "kestro/proxy/protocols/unregistered_agent_delay.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include "kestro/controlplane/registration.hpp"
#include "kestro/core/log.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::protocols {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::unregistered_agent_delay";

// The default checker holds no state, so one serves every request without an allocation each.
const std::shared_ptr<controlplane::RegistrationChecking>& default_checker() {
  static const std::shared_ptr<controlplane::RegistrationChecking> checker =
      controlplane::default_registration_checker();
  return checker;
}

// `now` + `milliseconds`, or the end of the steady timeline when the sum lies beyond it: a buffer
// too long for the clock waits for ever rather than wrapping into the past.
core::Clock::SteadyTime deadline_after(core::Clock::SteadyTime now, std::uint64_t milliseconds) {
  using std::chrono::duration_cast;
  const auto headroom =
      duration_cast<std::chrono::milliseconds>(core::Clock::SteadyTime::max() - now).count();
  if (headroom < 0 || milliseconds >= static_cast<std::uint64_t>(headroom)) {
    return core::Clock::SteadyTime::max();
  }
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

}  // namespace

core::Clock::SteadyTime DelayWindowStart::get_or_set(core::Clock::SteadyTime now) {
  std::call_once(once_, [&] { start_ = now; });
  return start_;
}

bool DelayWindowStart::initialize(core::Clock::SteadyTime now) {
  bool stored = false;
  std::call_once(once_, [&] {
    start_ = now;
    stored = true;
  });
  return stored;
}

DelayWindowStart& process_delay_window_start() {
  static auto* const cell = new DelayWindowStart;
  return *cell;
}

UnregisteredAgentHandler::UnregisteredAgentHandler(
    std::unique_ptr<UnregisteredAgentOperations> operations)
    : operations_(std::move(operations)) {}

bool UnregisteredAgentHandler::has_no_delay_now() {
  const auto registered = operations_->is_registered_now();
  return registered && *registered;
}

boost::asio::awaitable<void> UnregisteredAgentHandler::delay_if_unregistered() {
  // The answer is taken before the test: GCC 12 traps on `if (co_await …) co_return;` here.
  const bool registered = co_await operations_->is_registered();
  if (registered || !operations_->is_within_delay_window()) co_return;
  co_await operations_->delay();
}

StandardUnregisteredAgentOperations::StandardUnregisteredAgentOperations(
    ArgsSource args, std::shared_ptr<controlplane::RegistrationChecking> checker,
    std::shared_ptr<core::Clock> clock, DelayWindowStart& window_start)
    : args_(std::move(args)),
      checker_(checker ? std::move(checker) : default_checker()),
      clock_(std::move(clock)),
      window_start_(&window_start) {}

std::shared_ptr<const types::AgentProxyExternalArgs> StandardUnregisteredAgentOperations::args()
    const {
  return args_ ? args_() : types::current_agent_proxy_args();
}

boost::asio::awaitable<bool> StandardUnregisteredAgentOperations::is_registered() {
  co_return co_await checker_->agent_proxy_is_registered();
}

std::optional<bool> StandardUnregisteredAgentOperations::is_registered_now() {
  return checker_->agent_proxy_is_registered_now();
}

boost::asio::awaitable<void> StandardUnregisteredAgentOperations::delay() {
  const std::uint64_t buffer_ms = args()->registration_buffer;
  KESTRO_INFO(kTarget,
              "A request was received, but the Agent Proxy is currently unregistered. Waiting {} "
              "milliseconds before handling the request.",
              buffer_ms);
  co_await clock_->sleep_until(deadline_after(clock_->steady_now(), buffer_ms));
}

bool StandardUnregisteredAgentOperations::is_within_delay_window() {
  const std::uint64_t window_secs = args()->unregistered_delay_window;
  const auto now = clock_->steady_now();
  const auto start = window_start_->get_or_set(now);
  // A steady clock does not go back; should the start lie ahead all the same, no time has passed.
  const auto elapsed = now > start ? now - start : core::Clock::SteadyTime::duration::zero();
  const auto elapsed_secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return static_cast<std::uint64_t>(elapsed_secs) < window_secs;
}

std::unique_ptr<UnregisteredAgentHandling> make_unregistered_agent_handling() {
  return std::make_unique<UnregisteredAgentHandler>(
      std::make_unique<StandardUnregisteredAgentOperations>());
}

}  // namespace kestro::proxy::protocols
