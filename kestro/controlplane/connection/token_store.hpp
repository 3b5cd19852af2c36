#pragma once

// The token stores: the process-wide slot of the agent proxy, and a fixed token for a single
// command.

#include "kestro/controlplane/connection/connection_state.hpp"
#include "kestro/controlplane/connection/token_storing.hpp"

namespace kestro::controlplane::connection {

// A handle to the token field of the process-wide `ConnectionState`; every instance reaches the
// same slot. The lock is held only for one copy or one replacement, never across a fetch.
class SharedTokenStore final : public TokenStoring {
 public:
  boost::asio::awaitable<std::optional<ValidatedToken>> token() override;
  boost::asio::awaitable<void> set_token(ValidatedToken token) override;
};

// Holds the token it was built with; storing changes nothing.
class FixedTokenStore final : public TokenStoring {
 public:
  explicit FixedTokenStore(std::optional<ValidatedToken> token) : token_(std::move(token)) {}

  boost::asio::awaitable<std::optional<ValidatedToken>> token() override;
  boost::asio::awaitable<void> set_token(ValidatedToken token) override;

 private:
  const std::optional<ValidatedToken> token_;
};

}  // namespace kestro::controlplane::connection
