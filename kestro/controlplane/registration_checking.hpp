#pragma once

// Whether the agent proxy is registered yet.

#include <boost/asio/awaitable.hpp>

namespace kestro::controlplane {

class RegistrationChecking {
 public:
  virtual ~RegistrationChecking() = default;
  virtual boost::asio::awaitable<bool> agent_proxy_is_registered() = 0;
};

}  // namespace kestro::controlplane
