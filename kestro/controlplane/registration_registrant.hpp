#pragma once

// Registering the agent proxy with the control plane.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "kestro/controlplane/connection/token.hpp"
#include "kestro/core/result.hpp"

namespace kestro::controlplane {

class Registrant {
 public:
  virtual ~Registrant() = default;
  // Registers the agent at `url` (see registration_url), authorized by the token's access-token
  // text, within `timeout`. ("register" itself is a reserved word.)
  virtual boost::asio::awaitable<core::Result<void>> register_agent(
      std::string url, const connection::ValidatedToken& token,
      std::chrono::nanoseconds timeout) = 0;
};

}  // namespace kestro::controlplane
