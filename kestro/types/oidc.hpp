#pragma once

// The issuer key-set request of token validation.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"
#include "nlohmann/json.hpp"

namespace kestro::types {

// The key-set URL of an issuer: the issuer text followed verbatim by
// "/.well-known/openid-configuration/jwks" (an issuer ending in "/" gives "//").
std::string jwks_url(std::string_view issuer);

// Fetches a JSON Web Key Set (an object whose member "keys" is an array of key objects) with a
// fresh HTTP client whose only setting is the total `timeout`. Logs "Fetching JWKS from " + URL at
// debug level under kestro_types::oidc. Failures: the HTTP client's errors (not sent, timed out,
// body unreadable or not a key set: "error decoding response body" with the reason as cause), and
// "Failed to fetch JWKS, received response code <code> <reason>" for a status outside 200-299.
boost::asio::awaitable<core::Result<nlohmann::json>> fetch_jwks(std::string url,
                                                                std::chrono::milliseconds timeout);

}  // namespace kestro::types
