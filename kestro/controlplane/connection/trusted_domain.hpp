#pragma once

// Trust in access tokens: the issuer hosts the agent accepts (two built-in issuer domains plus
// configured extras) and the validation of a token against its issuer's published key set.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/controlplane/connection/token.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/result.hpp"
#include "kestro/net/url.hpp"

namespace kestro::controlplane::connection {

// Issuer hosts: domain names (lower-case ASCII), IPv4 or IPv6 addresses. Order has no effect.
using TrustedDomains = std::vector<net::Host>;

// The production and the engineering issuer domain, in that order.
TrustedDomains default_trusted_domains();
// The two built-in domains followed by `extra`, in order.
TrustedDomains trusted_domains_with(const std::vector<net::Host>& extra);

// Whether `issuer` is an http(s) URL whose host is trusted: a domain equal to a listed domain or
// below it (a.b.d under d, never xd), or an IP address equal to a listed one of its family.
bool is_trusted_issuer(const TrustedDomains& trusted, std::string_view issuer);

// Fetches the issuer's key set ({"keys": [...]}) within a total time-out.
using JwksFetch = std::function<boost::asio::awaitable<core::Result<nlohmann::json>>(
    std::string issuer, std::chrono::milliseconds timeout)>;

// The issuer's key set from "<issuer>/.well-known/openid-configuration/jwks", through a new HTTP
// client per request.
JwksFetch default_jwks_fetch();

// Tokens whose "exp" lies further than this in the past are refused.
inline constexpr std::int64_t kExpiryLeewaySeconds = 60;

// Validates an access token: decodes it unverified (claims, expiry with 60 s leeway), requires a
// key id and a trusted issuer, fetches the issuer's key set, picks the first key with the token's
// key id and verifies the signature under the algorithm the header names. The result's
// `updated_at` is the time of validation. Failure texts: "No kid in token", "Issuer <iss> not
// found in trusted domains", "No key with kid=<kid> found in JWKS", the key set fetch's error, or
// the token, claims or key error unchanged.
boost::asio::awaitable<core::Result<ValidatedToken>> validate_access_token(
    UnvalidatedToken token, std::chrono::milliseconds jwks_timeout, TrustedDomains trusted,
    const core::Clock& clock, JwksFetch fetch_jwks);
// The same on the system clock with the default key-set request.
boost::asio::awaitable<core::Result<ValidatedToken>> validate_access_token(
    UnvalidatedToken token, std::chrono::milliseconds jwks_timeout, TrustedDomains trusted);

// The checks that need no key: the header, the claims and the expiry (with leeway) of a token.
core::Result<std::pair<DecodedJws, Claims>> decode_token_unverified(std::string_view token,
                                                                    const core::Clock& clock);

}  // namespace kestro::controlplane::connection
