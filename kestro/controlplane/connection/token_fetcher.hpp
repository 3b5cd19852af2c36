#pragma once

// Token sources: the Agent Controller's token endpoint, and a fixed token for a single command.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kestro/controlplane/connection/token_fetching.hpp"
#include "kestro/controlplane/connection/trusted_domain.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/net/url.hpp"

namespace kestro::controlplane::connection {

// The Agent Controller's token endpoint below its address: the path replaced by "/api/token",
// scheme, host, port, query and fragment kept.
net::Url token_url(net::Url agent_controller);

// Fetches the agent's token from the Agent Controller's token endpoint and validates it against
// the trusted issuer domains. Every fetch builds its own HTTP client; nothing is kept between
// fetches. Logs under "kestro_controlplane::connection::token".
class AgentControllerTokenFetcher final : public TokenFetching {
 public:
  // Total time-out of the token request.
  static constexpr std::chrono::milliseconds kRequestTimeout{16000};
  // Time-out of the key-set request of the validation.
  static constexpr std::chrono::seconds kJwksTimeout{3};

  // `url` is the token endpoint (see token_url); the built-in issuer domains are trusted.
  // `fetch_jwks` fetches the issuer's key set during validation.
  explicit AgentControllerTokenFetcher(std::string url, JwksFetch fetch_jwks = default_jwks_fetch(),
                                       std::shared_ptr<core::Clock> clock = core::system_clock());

  // The same fetcher trusting the built-in domains followed by `extra` (earlier extras dropped).
  AgentControllerTokenFetcher with_extra_trusted_domains(const std::vector<net::Host>& extra) const;

  const std::string& url() const { return url_; }
  const TrustedDomains& trusted_domains() const { return trusted_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  boost::asio::awaitable<core::Result<ValidatedToken>> fetch_token() override;

 private:
  std::string url_;
  TrustedDomains trusted_;
  std::chrono::milliseconds timeout_ = kRequestTimeout;
  JwksFetch fetch_jwks_;
  std::shared_ptr<core::Clock> clock_;
};

// Answers with the token it was built with: never fails, never refreshes.
class FixedTokenFetcher final : public TokenFetching {
 public:
  explicit FixedTokenFetcher(ValidatedToken token) : token_(std::move(token)) {}
  boost::asio::awaitable<core::Result<ValidatedToken>> fetch_token() override;

 private:
  const ValidatedToken token_;
};

}  // namespace kestro::controlplane::connection
