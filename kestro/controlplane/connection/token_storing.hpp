#pragma once

// Where the access token that every control-plane call carries is kept.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "kestro/controlplane/connection/token.hpp"

namespace kestro::controlplane::connection {

// Shared between tasks and usable from any thread.
class TokenStoring {
 public:
  virtual ~TokenStoring() = default;
  // A copy of the current token, or none.
  virtual boost::asio::awaitable<std::optional<ValidatedToken>> token() = 0;
  // Makes `token` the current one.
  virtual boost::asio::awaitable<void> set_token(ValidatedToken token) = 0;
};

}  // namespace kestro::controlplane::connection
