#include "kestro/aws/credentials.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "kestro/core/encoding.hpp"

namespace kestro::aws {

std::string debug_string(const Credentials& credentials) {
  return fmt::format(
      "Credentials {{ provider_name: \"{}\", access_key_id: \"{}\", secret_access_key: {}, "
      "session_token: {} }}",
      credentials.provider_name, credentials.access_key_id, kRedacted,
      credentials.session_token ? std::string(kRedacted) : std::string("None"));
}

std::ostream& operator<<(std::ostream& out, const Credentials& credentials) {
  return out << debug_string(credentials);
}

std::ostream& operator<<(std::ostream& out, const RegionalCredentials& value) {
  return out << "RegionalCredentials { credentials: " << value.credentials << ", region: \""
             << value.region << "\" }";
}

namespace {

core::Result<std::string> required_variable(const core::EnvironmentSource& environment,
                                            std::string_view name) {
  auto value = environment.get(name);
  if (!value) {
    return core::fail(fmt::format("environment variable {} is not set", name));
  }
  if (!core::is_valid_utf8(*value)) {
    return core::fail(fmt::format("environment variable {} is not valid Unicode", name));
  }
  return std::move(*value);
}

}  // namespace

core::Result<RegionalCredentials> aws_env_credentials(const core::EnvironmentSource& environment) {
  RegionalCredentials result;
  KESTRO_ASSIGN_OR_RETURN(result.region, required_variable(environment, "AWS_DEFAULT_REGION"));
  KESTRO_ASSIGN_OR_RETURN(result.credentials.access_key_id,
                          required_variable(environment, "AWS_ACCESS_KEY_ID"));
  KESTRO_ASSIGN_OR_RETURN(auto secret, required_variable(environment, "AWS_SECRET_ACCESS_KEY"));
  result.credentials.secret_access_key = Secret(std::move(secret));
  if (auto token = environment.get("AWS_SESSION_TOKEN"); token && core::is_valid_utf8(*token)) {
    result.credentials.session_token = Secret(std::move(*token));
  }
  result.credentials.provider_name = std::string(kEnvironmentProviderName);
  return result;
}

}  // namespace kestro::aws
