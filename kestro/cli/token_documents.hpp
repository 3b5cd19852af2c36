#pragma once

// The identity service's answers to the client-credentials request: the token on success, the
// error document otherwise. Both are read whole by the strict reader.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "kestro/json/reader.hpp"

namespace kestro::cli {

struct TokenResponse {
  std::string access_token;  // a secret: never logged or printed
  std::int64_t expires_in = 0;
  std::string token_type;
  std::string scope;

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

struct TokenErrorResponse {
  std::string error;

  friend bool operator==(const TokenErrorResponse&, const TokenErrorResponse&) = default;
};

// {"access_token", "expires_in", "token_type", "scope"}, all required, or the array of the four
// values; then only whitespace.
json::Result<TokenResponse> read_token_response(std::string_view body);
// {"error"} or ["error"]; then only whitespace.
json::Result<TokenErrorResponse> read_token_error_response(std::string_view body);

// Debug form with the access token redacted (also what GoogleTest prints).
void PrintTo(const TokenResponse& response, std::ostream* os);

}  // namespace kestro::cli
