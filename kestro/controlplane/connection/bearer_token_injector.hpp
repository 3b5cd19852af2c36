#pragma once

// The layer every control-plane call passes through: it reads the agent's access token (fetching
// a new one when the stored one is about to expire) and sends it as the call's one
// "authorization: Bearer …" entry. A call for which no token can be had never leaves the process.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "kestro/controlplane/connection/token.hpp"
#include "kestro/controlplane/connection/token_fetching.hpp"
#include "kestro/controlplane/connection/token_storing.hpp"
#include "kestro/controlplane/cusp_commander_transport.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/result.hpp"

namespace kestro::controlplane::connection {

// Where the token comes from and where it is kept. Copies share the fetcher and the store, so a
// token one copy stores is the one every other copy reads.
class TokenManager {
 public:
  TokenManager(std::shared_ptr<TokenFetching> fetcher, std::shared_ptr<TokenStoring> store,
               std::shared_ptr<core::Clock> clock);
  TokenManager(std::shared_ptr<TokenFetching> fetcher, std::shared_ptr<TokenStoring> store);

  // The stored token, or a new one when the stored one is expiring. Fails with "The agent is not
  // registered." when nothing is stored, and with "Unable to get a new token from Agent
  // Controller: …" when the refresh fails (the stored token then stays as it was). The store's
  // lock is never held across the fetch.
  boost::asio::awaitable<core::Result<ValidatedToken>> current_token() const;

 private:
  std::shared_ptr<TokenFetching> fetcher_;
  std::shared_ptr<TokenStoring> store_;
  std::shared_ptr<core::Clock> clock_;
};

// The agent proxy's manager: tokens from `fetcher`, kept in the process-wide slot.
TokenManager shared_token_manager(std::shared_ptr<TokenFetching> fetcher);
// A single command's manager: the token it validated, which a refresh hands back unchanged.
TokenManager fixed_token_manager(const ValidatedToken& token);

// The control-plane transport: a gRPC channel and a token manager. Copies are cheap and share the
// one connection.
class BearerTokenInjector final : public CallTransporting {
 public:
  BearerTokenInjector(rpc::Channel channel, TokenManager manager);

  // Ready exactly when the channel is: it connects, and fails with the connection's error.
  boost::asio::awaitable<core::Result<void>> ready() override;
  // Puts "authorization: Bearer <token>" on the call, replacing any entry of that name. A call
  // that refreshed the token carries the new one. On failure the call must not be sent.
  boost::asio::awaitable<core::Result<void>> inject_bearer_token(OutgoingCall& call) const;
  boost::asio::awaitable<core::Result<void>> prepare(OutgoingCall& call) override {
    return inject_bearer_token(call);
  }
  const rpc::Channel& channel() const override { return channel_; }

  std::unique_ptr<BearerTokenInjector> clone() const {
    return std::make_unique<BearerTokenInjector>(*this);
  }

 private:
  rpc::Channel channel_;
  TokenManager manager_;
};

}  // namespace kestro::controlplane::connection
