#pragma once

// The issuer key-set request of token validation.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"
#include "kestro/json/error.hpp"
#include "nlohmann/json.hpp"

namespace kestro::types {

// The key-set URL of an issuer: the issuer text followed verbatim by
// "/.well-known/openid-configuration/jwks" (an issuer ending in "/" gives "//").
std::string jwks_url(std::string_view issuer);

// Reads a JSON Web Key set (RFC 7517) with the strict reader: an object whose member "keys" (once,
// required) is an array of JWKs, then only whitespace. Each JWK is an object with
//  - "kty": one of "EC", "RSA", "OKP", "oct";
//  - the string members its type requires: EC "crv", "x", "y"; RSA "n", "e"; OKP "crv", "x";
//    oct "k" (those of the other types are not looked at);
//  - when present and not null, "kid", "use", "alg", "x5u", "x5t" and "x5t#S256" as strings and
//    "key_ops" and "x5c" as arrays of strings;
//  - any other members, which are skipped.
// A known member given twice fails ("duplicate field `kid`"). Failures are the reader's, with
// their position: "missing field `n` at line 1 column 30", "unknown variant `foo`, expected one
// of `EC`, `RSA`, `OKP`, `oct` at ...", "invalid type: integer `5`, expected a string at ...",
// "trailing characters at ...". The result is the whole document as a JSON value.
json::Result<nlohmann::json> read_jwks(std::string_view body);

// Fetches a JSON Web Key Set (read by `read_jwks`) with a fresh HTTP client whose only setting is
// the total `timeout`. Logs "Fetching JWKS from " + URL at debug level under kestro_types::oidc.
// Failures: the HTTP client's errors (not sent, timed out, body unreadable or not a key set:
// "error decoding response body" with the reader's text as cause), and "Failed to fetch JWKS,
// received response code <code> <reason>" for a status outside 200-299.
boost::asio::awaitable<core::Result<nlohmann::json>> fetch_jwks(std::string url,
                                                                std::chrono::milliseconds timeout);

}  // namespace kestro::types
