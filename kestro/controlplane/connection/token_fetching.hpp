#pragma once

// Where a fresh access token comes from when the stored one is expiring.

#include <boost/asio/awaitable.hpp>

#include "kestro/controlplane/connection/token.hpp"
#include "kestro/core/result.hpp"

namespace kestro::controlplane::connection {

// Shared between tasks and usable from any thread.
class TokenFetching {
 public:
  virtual ~TokenFetching() = default;
  // A new validated token, or an error carrying a message.
  virtual boost::asio::awaitable<core::Result<ValidatedToken>> fetch_token() = 0;
};

}  // namespace kestro::controlplane::connection
