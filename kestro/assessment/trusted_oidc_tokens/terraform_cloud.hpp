#pragma once

// The Terraform Cloud workload identity token (log target
// kestro_assessment::trusted_oidc_tokens::terraform_cloud): a run receives one token per audience
// in "TFC_WORKLOAD_IDENTITY_TOKEN" and its suffixed forms; the search picks the one issued for the
// required audience. Signatures are not verified here: the identity service does that.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestro/core/clock.hpp"
#include "kestro/core/result.hpp"
#include "kestro/directive/environment.hpp"

namespace kestro::assessment::trusted_oidc_tokens::terraform_cloud {

inline constexpr std::string_view kTokenNamePattern = "^TFC_WORKLOAD_IDENTITY_TOKEN(_.+)?$";
// How far in the past a token's "exp" may lie and the token still count.
inline constexpr std::int64_t kExpiryLeewaySeconds = 60;

// The claims the search reads of a token.
struct TerraformCloudOidcClaims {
  std::string aud;
  std::int64_t exp = 0;

  friend bool operator==(const TerraformCloudOidcClaims&,
                         const TerraformCloudOidcClaims&) = default;
};

// Reads the claims JSON: an object with the string "aud" and the signed 64-bit integer "exp",
// each required once (other members skipped), then only white space. The error is the JSON
// reader's text with its position; it never quotes a claim's value.
core::Result<TerraformCloudOidcClaims> read_terraform_cloud_oidc_claims(std::string_view text);

// Decodes a JSON Web Token without checking its signature: three "."-separated parts, header and
// payload base64url without padding, a header naming a known signing algorithm, the claims
// above, and an "exp" no more than kExpiryLeewaySeconds before `now_seconds`.
core::Result<TerraformCloudOidcClaims> decode_terraform_cloud_token(std::string_view token,
                                                                    std::int64_t now_seconds);

// The value of the first matching variable (name order) whose token decodes and whose "aud"
// equals `audience` byte for byte. Undecodable tokens are skipped after a warning naming the
// variable; names or values that are not UTF-8 are skipped silently. With none: "None of the
// Terraform Cloud environment variables contain an Kestro-compatible OIDC token. Required
// audience is <audience> while the observed audiences were: <audiences, joined with ", ">".
core::Result<std::string> terraform_cloud_token_check(
    const directive::EnvironmentSnapshot& environment, std::string_view audience,
    const core::Clock& clock = *core::system_clock());

}  // namespace kestro::assessment::trusted_oidc_tokens::terraform_cloud
