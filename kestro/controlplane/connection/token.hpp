#pragma once

// The records that carry the agent's access token through its life: as an issuer handed it over
// (`UnvalidatedToken`), the claims read out of it (`Claims`), after its signature and issuer were
// checked (`ValidatedToken`), and the Agent Controller's token answer. Access tokens are secrets:
// the debug forms below never show them.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/controlplane/connection/jws.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/json/reader.hpp"

namespace kestro::controlplane::connection {

// A token counts as expiring this many seconds ahead of the end of its lifetime.
inline constexpr std::int64_t kTokenRefreshMarginSeconds = 5;

struct UnvalidatedToken {
  // The JWT in compact form, sent as the bearer credential.
  std::string access_token;
  // As the issuer names it; handed on, never interpreted.
  std::string token_type;
  // Lifetime in seconds, counted from `updated_at`.
  std::int64_t expires_in = 0;
  // Unix seconds from which `expires_in` counts; stamped by whoever takes the token over.
  std::optional<std::int64_t> updated_at;

  UnvalidatedToken() = default;
  UnvalidatedToken(std::string_view access_token, std::string_view token_type,
                   std::int64_t expires_in, std::optional<std::int64_t> updated_at = std::nullopt)
      : access_token(access_token),
        token_type(token_type),
        expires_in(expires_in),
        updated_at(updated_at) {}

  friend bool operator==(const UnvalidatedToken&, const UnvalidatedToken&) = default;
};

struct Claims {
  std::optional<std::string> aud;
  // The URL of the identity service that signed the token.
  std::string iss;
  std::string tenant;
  // Expiry instant of the JWT, Unix seconds.
  std::int64_t exp = 0;

  friend bool operator==(const Claims&, const Claims&) = default;
};

struct ValidatedToken {
  JwtHeader header;
  Claims claims;
  // The record it was made from, `updated_at` set.
  UnvalidatedToken inner;

  friend bool operator==(const ValidatedToken&, const ValidatedToken&) = default;
};

struct AgentControllerTokenResponse {
  std::optional<UnvalidatedToken> token;

  friend bool operator==(const AgentControllerTokenResponse&,
                         const AgentControllerTokenResponse&) = default;
};

// Debug forms with the access token redacted (also what GoogleTest prints).
std::string debug_string(const UnvalidatedToken& token);
std::string debug_string(const ValidatedToken& token);
void PrintTo(const UnvalidatedToken& token, std::ostream* os);
void PrintTo(const ValidatedToken& token, std::ostream* os);
void PrintTo(const AgentControllerTokenResponse& response, std::ostream* os);

// `updated_at` + `expires_in`, saturating at the ends of the 64-bit range. The token must carry
// `updated_at`; a record without it stops the process ("token missing updated_at field").
std::int64_t token_expires_at(const UnvalidatedToken& token);

// Whether the token is due for refresh: now (whole Unix seconds) >= expiry - 5. Same
// precondition as `token_expires_at`.
bool token_is_expiring(const UnvalidatedToken& token, const core::Clock& clock);
bool token_is_expiring(const UnvalidatedToken& token);

// Whole Unix seconds of the clock's wall time (the fraction dropped).
std::int64_t unix_seconds(const core::Clock& clock);

// Readers of the JSON forms ({"accessToken", "tokenType", "expiresIn", "updatedAt"};
// {"token": token or null}); unknown members are skipped.
json::Result<UnvalidatedToken> read_unvalidated_token(json::Reader& reader);
json::Result<std::optional<UnvalidatedToken>> read_optional_unvalidated_token(json::Reader& reader);
json::Result<AgentControllerTokenResponse> read_agent_controller_token_response(
    json::Reader& reader);
// Whole documents: one value, then only whitespace.
json::Result<UnvalidatedToken> parse_unvalidated_token_json(std::string_view text);
json::Result<AgentControllerTokenResponse> parse_agent_controller_token_response(
    std::string_view text);

// Reads a decoded JWT payload into `Claims`; only whitespace may follow the value.
json::Result<Claims> parse_claims_json(std::string_view bytes);
// Compact claims: {"aud":...,"iss":...,"tenant":...,"exp":...}, "aud" null when absent.
std::string serialize_claims(const Claims& claims);

// A signed 64-bit integer member ("expected i64" on a fraction or an integer out of range).
json::Result<std::int64_t> read_i64(json::Reader& reader);

}  // namespace kestro::controlplane::connection
