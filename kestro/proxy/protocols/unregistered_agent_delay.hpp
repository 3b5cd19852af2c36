#pragma once

// Holding requests back while the agent is not yet registered with the control plane: right after
// start-up the registration is usually a moment away, and a request that waits for it gets its
// directive instead of failing. Only requests within a short window after the first unregistered
// one wait, and each at most once, so a proxy that never registers keeps serving.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kestro/controlplane/registration_checking.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/types/config.hpp"

namespace kestro::proxy::protocols {

// The policy: whether and how long a request waits for the registration.
class UnregisteredAgentHandling {
 public:
  virtual ~UnregisteredAgentHandling() = default;
  // Completes once any delay is over.
  virtual boost::asio::awaitable<void> delay_if_unregistered() = 0;
  // True when it is known at once that delay_if_unregistered would not wait; false when it may.
  virtual bool has_no_delay_now() { return false; }
};

// The primitive operations the policy combines.
class UnregisteredAgentOperations {
 public:
  virtual ~UnregisteredAgentOperations() = default;
  // True when the agent is registered with the control plane.
  virtual boost::asio::awaitable<bool> is_registered() = 0;
  // The same answer when it can be had without waiting; none otherwise.
  virtual std::optional<bool> is_registered_now() { return std::nullopt; }
  // Completes after the registration buffer has elapsed.
  virtual boost::asio::awaitable<void> delay() = 0;
  // True while the delay window is open.
  virtual bool is_within_delay_window() = 0;
};

// The instant the delay window opens: one steady time point, set once and never changed.
class DelayWindowStart {
 public:
  DelayWindowStart() = default;
  DelayWindowStart(const DelayWindowStart&) = delete;
  DelayWindowStart& operator=(const DelayWindowStart&) = delete;

  // The start instant, set to `now` when this is its first use.
  core::Clock::SteadyTime get_or_set(core::Clock::SteadyTime now);
  // Sets the start instant to `now` without reading it; false (and no change) when it was set.
  bool initialize(core::Clock::SteadyTime now);

 private:
  std::once_flag once_;
  core::Clock::SteadyTime start_{};
};

// The process-wide start instant. It is never destroyed, so a task still running at exit reads a
// live cell. Nothing in the engine initialises it: the window opens when the first unregistered
// request asks for it.
DelayWindowStart& process_delay_window_start();

// The policy in force: an unregistered agent holds a request back for the registration buffer
// when the window is open. Registration is not asked again after the wait, so a request is held
// back at most once.
class UnregisteredAgentHandler final : public UnregisteredAgentHandling {
 public:
  explicit UnregisteredAgentHandler(std::unique_ptr<UnregisteredAgentOperations> operations);

  boost::asio::awaitable<void> delay_if_unregistered() override;
  // A registered agent never delays (and the window is not looked at, as in the wait).
  bool has_no_delay_now() override;

 private:
  std::unique_ptr<UnregisteredAgentOperations> operations_;
};

// The operations over the process's own state. Both settings are read anew at every call:
//   - is_registered asks the registration checker;
//   - delay logs at INFO (target kestro_proxy::protocols::unregistered_agent_delay) "A request was
//     received, but the Agent Proxy is currently unregistered. Waiting <registration_buffer>
//     milliseconds before handling the request." and sleeps that long on the clock;
//   - is_within_delay_window is true while the whole seconds elapsed since the window's start
//     (set now on first use) are fewer than `unregistered_delay_window`.
class StandardUnregisteredAgentOperations final : public UnregisteredAgentOperations {
 public:
  // Gives the proxy configuration at each call.
  using ArgsSource = std::function<std::shared_ptr<const types::AgentProxyExternalArgs>()>;

  // Every argument defaults to the process's own: the current configuration (an empty source),
  // the default registration checker (null), the system clock and the process-wide window start.
  // `window_start` must outlive the object.
  explicit StandardUnregisteredAgentOperations(
      ArgsSource args = {}, std::shared_ptr<controlplane::RegistrationChecking> checker = nullptr,
      std::shared_ptr<core::Clock> clock = core::system_clock(),
      DelayWindowStart& window_start = process_delay_window_start());

  boost::asio::awaitable<bool> is_registered() override;
  std::optional<bool> is_registered_now() override;
  boost::asio::awaitable<void> delay() override;
  bool is_within_delay_window() override;

 private:
  std::shared_ptr<const types::AgentProxyExternalArgs> args() const;

  ArgsSource args_;
  std::shared_ptr<controlplane::RegistrationChecking> checker_;
  std::shared_ptr<core::Clock> clock_;
  DelayWindowStart* window_start_;
};

// A new handling over the standard operations. The engine makes one, which its one delay step
// holds for every request of every chain.
std::unique_ptr<UnregisteredAgentHandling> make_unregistered_agent_handling();

}  // namespace kestro::proxy::protocols
