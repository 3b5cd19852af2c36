#pragma once

// Token sources: the Agent Controller's token endpoint, and a fixed token for a single command.

#include "kestro/controlplane/connection/token_fetching.hpp"

namespace kestro::controlplane::connection {

// Answers with the token it was built with: never fails, never refreshes.
class FixedTokenFetcher final : public TokenFetching {
 public:
  explicit FixedTokenFetcher(ValidatedToken token) : token_(std::move(token)) {}
  boost::asio::awaitable<core::Result<ValidatedToken>> fetch_token() override;

 private:
  const ValidatedToken token_;
};

}  // namespace kestro::controlplane::connection
