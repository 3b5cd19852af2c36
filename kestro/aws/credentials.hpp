#pragma once

// AWS credentials and the environment part of the credential chain.

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <string>

#include "kestro/aws/secret.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/result.hpp"

namespace kestro::aws {

// Static credentials for one signature: no expiry, no refresh. The access key ID is an identifier
// that travels in the clear inside every signature; the other two are secrets.
struct Credentials {
  std::string access_key_id;
  Secret secret_access_key;
  std::optional<Secret> session_token;
  // Where the credentials came from, for diagnostics only.
  std::string provider_name;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Credentials { access_key_id: "AKID", secret_access_key: **REDACTED**, ... }
std::string debug_string(const Credentials& credentials);
std::ostream& operator<<(std::ostream& out, const Credentials& credentials);

// Credentials with the region they sign for.
struct RegionalCredentials {
  Credentials credentials;
  std::string region;

  friend bool operator==(const RegionalCredentials&, const RegionalCredentials&) = default;
};

std::ostream& operator<<(std::ostream& out, const RegionalCredentials& value);

inline constexpr std::string_view kEnvironmentProviderName = "Environment";
// The provider name of credentials that the agent obtained itself (metadata services, the
// control plane).
inline constexpr std::string_view kProviderName = "kestro-provider";

// Region from "AWS_DEFAULT_REGION", access key ID from "AWS_ACCESS_KEY_ID", secret access key from
// "AWS_SECRET_ACCESS_KEY" (all required, checked in this order) and the optional session token
// from "AWS_SESSION_TOKEN". A required variable that is unset or not valid UTF-8 fails with a text
// naming the variable (never its value); a session token that is not valid UTF-8 counts as none.
core::Result<RegionalCredentials> aws_env_credentials(const core::EnvironmentSource& environment);

}  // namespace kestro::aws

template <>
struct fmt::formatter<kestro::aws::Credentials> : fmt::formatter<std::string> {
  template <class FormatContext>
  auto format(const kestro::aws::Credentials& credentials, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(kestro::aws::debug_string(credentials), ctx);
  }
};
