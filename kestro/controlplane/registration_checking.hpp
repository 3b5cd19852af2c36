#pragma once

// Whether the agent proxy is registered yet.

#include <boost/asio/awaitable.hpp>
#include <optional>

namespace kestro::controlplane {

class RegistrationChecking {
 public:
  virtual ~RegistrationChecking() = default;
  virtual boost::asio::awaitable<bool> agent_proxy_is_registered() = 0;
  // The same answer when it can be had without waiting; none otherwise.
  virtual std::optional<bool> agent_proxy_is_registered_now() { return std::nullopt; }
};

}  // namespace kestro::controlplane
