#include "kestro/assessment/trusted_oidc_tokens/terraform_cloud.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>

#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/json/reader.hpp"

namespace kestro::assessment::trusted_oidc_tokens::terraform_cloud {

namespace {

constexpr std::string_view kTarget = "kestro_assessment::trusted_oidc_tokens::terraform_cloud";

constexpr std::array<std::string_view, 12> kAlgorithms = {"HS256", "HS384", "HS512", "ES256",
                                                          "ES384", "RS256", "RS384", "RS512",
                                                          "PS256", "PS384", "PS512", "EdDSA"};

// A signed 64-bit integer; floats, exponents and values beyond the range fail without quoting the
// value (claims are not repeated in messages).
json::Result<std::int64_t> read_i64(json::Reader& reader) {
  reader.peek();
  const std::size_t at = reader.offset();
  auto content = reader.buffer_value();
  if (!content) return core::unexpected(std::move(content).error());
  if (const auto* u = std::get_if<std::uint64_t>(&content->value)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return core::unexpected(reader.error_at(at, json::invalid_value("integer", "i64")));
  }
  if (const auto* i = std::get_if<std::int64_t>(&content->value)) return *i;
  const char* found = "a non-integer value";
  if (std::holds_alternative<double>(content->value)) found = "floating point";
  if (content->string()) found = "string";
  return core::unexpected(reader.error_at(at, json::invalid_type(found, "i64")));
}

json::Result<TerraformCloudOidcClaims> read_claims(json::Reader& reader) {
  if (reader.peek() != json::Kind::kObject) {
    return core::unexpected(
        json::Error(json::invalid_type("a non-object value", "struct TerraformCloudOidcClaims")));
  }
  std::optional<std::string> aud;
  std::optional<std::int64_t> exp;
  auto close = reader.read_members([&](const json::Reader::MemberKey& key) -> json::Result<void> {
    if (key.text == "aud") {
      if (aud) return core::unexpected(reader.error_at(key.offset, json::duplicate_field("aud")));
      if (reader.peek() != json::Kind::kString) {
        return core::unexpected(reader.error(json::invalid_type("a non-string value", "a string")));
      }
      auto text = reader.read_string();
      if (!text) return core::unexpected(std::move(text).error());
      aud = std::move(*text);
      return {};
    }
    if (key.text == "exp") {
      if (exp) return core::unexpected(reader.error_at(key.offset, json::duplicate_field("exp")));
      auto value = read_i64(reader);
      if (!value) return core::unexpected(std::move(value).error());
      exp = *value;
      return {};
    }
    return reader.skip_value();
  });
  if (!close) return core::unexpected(std::move(close).error());
  if (!aud) return core::unexpected(reader.error_at(*close, json::missing_field("aud")));
  if (!exp) return core::unexpected(reader.error_at(*close, json::missing_field("exp")));
  return TerraformCloudOidcClaims{std::move(*aud), *exp};
}

json::Result<std::string> read_algorithm(json::Reader& reader) {
  if (reader.peek() != json::Kind::kObject) {
    return core::unexpected(json::Error(json::invalid_type("a non-object value", "a JWT header")));
  }
  std::optional<std::string> alg;
  auto close = reader.read_members([&](const json::Reader::MemberKey& key) -> json::Result<void> {
    if (key.text != "alg") return reader.skip_value();
    if (alg) return core::unexpected(reader.error_at(key.offset, json::duplicate_field("alg")));
    auto text = reader.read_string();
    if (!text) return core::unexpected(std::move(text).error());
    alg = std::move(*text);
    return {};
  });
  if (!close) return core::unexpected(std::move(close).error());
  if (!alg) return core::unexpected(reader.error_at(*close, json::missing_field("alg")));
  return std::move(*alg);
}

}  // namespace

core::Result<TerraformCloudOidcClaims> read_terraform_cloud_oidc_claims(std::string_view text) {
  auto claims = json::read_document(text, read_claims);
  if (!claims) return core::fail(claims.error().message());
  return std::move(*claims);
}

core::Result<TerraformCloudOidcClaims> decode_terraform_cloud_token(std::string_view token,
                                                                    std::int64_t now_seconds) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return core::fail("the token does not have three parts separated by '.'");
  }
  const auto header = core::base64url_decode(token.substr(0, first));
  if (!header) return core::fail("the token header is not base64url");
  auto algorithm = json::read_document(*header, read_algorithm);
  if (!algorithm) return core::fail("invalid token header: " + algorithm.error().message());
  if (std::find(kAlgorithms.begin(), kAlgorithms.end(), *algorithm) == kAlgorithms.end()) {
    return core::fail("the token header names no known signing algorithm");
  }
  const auto payload = core::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return core::fail("the token payload is not base64url");
  auto claims = read_terraform_cloud_oidc_claims(*payload);
  if (!claims) return core::fail("invalid token claims: " + claims.error().message());
  // Saturating: a far-past "now" must not wrap.
  if (now_seconds > INT64_MIN + kExpiryLeewaySeconds &&
      claims->exp < now_seconds - kExpiryLeewaySeconds) {
    return core::fail("the token has expired");
  }
  return std::move(*claims);
}

core::Result<std::string> terraform_cloud_token_check(
    const directive::EnvironmentSnapshot& environment, std::string_view audience,
    const core::Clock& clock) {
  const RE2 pattern{std::string(kTokenNamePattern), RE2::Quiet};
  if (!pattern.ok()) {
    return core::fail("Internal pattern matching error while scanning variable names: " +
                      pattern.error());
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch())
          .count();
  std::vector<std::string> observed;
  for (const auto& [name, value] : environment) {
    if (!core::is_valid_utf8(name) || !core::is_valid_utf8(value)) continue;
    if (!RE2::PartialMatch(name, pattern)) continue;
    auto claims = decode_terraform_cloud_token(value, now);
    if (!claims) {
      KESTRO_WARN(kTarget, "Could not decode the OIDC token stored in {}: {}", name,
                  claims.error().message());
      continue;
    }
    if (claims->aud == audience) return value;
    observed.push_back(std::move(claims->aud));
  }
  std::string joined;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += observed[i];
  }
  return core::fail(
      "None of the Terraform Cloud environment variables contain an Kestro-compatible OIDC token. "
      "Required audience is " +
      std::string(audience) + " while the observed audiences were: " + joined);
}

}  // namespace kestro::assessment::trusted_oidc_tokens::terraform_cloud
