#include "kestro/controlplane/connection/trusted_domain.hpp"

#include "kestro/controlplane/connection/build_settings.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/types/oidc.hpp"

namespace kestro::controlplane::connection {

namespace {

net::Host builtin_domain(std::string_view text) {
  auto host = net::parse_host(text);
  if (!host) core::fatal("invalid built-in issuer domain " + std::string(text));
  return *std::move(host);
}

bool domain_trusted(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

TrustedDomains default_trusted_domains() {
  return {builtin_domain(kProductionIssuerDomain), builtin_domain(kEngineeringIssuerDomain)};
}

TrustedDomains trusted_domains_with(const std::vector<net::Host>& extra) {
  auto trusted = default_trusted_domains();
  trusted.insert(trusted.end(), extra.begin(), extra.end());
  return trusted;
}

bool is_trusted_issuer(const TrustedDomains& trusted, std::string_view issuer) {
  auto url = net::Url::parse(issuer);
  if (!url) return false;
  if (url->scheme() != "https" && url->scheme() != "http") return false;
  const auto& host = url->host();
  if (!host) return false;
  for (const auto& entry : trusted) {
    switch (host->kind()) {
      case net::Host::Kind::Domain:
        if (entry.is_domain() && domain_trusted(host->text(), entry.text())) return true;
        break;
      case net::Host::Kind::Ipv4:
      case net::Host::Kind::Ipv6:
        if (entry == *host) return true;
        break;
      default:
        return false;
    }
  }
  return false;
}

core::Result<std::pair<DecodedJws, Claims>> decode_token_unverified(std::string_view token,
                                                                    const core::Clock& clock) {
  KESTRO_ASSIGN_OR_RETURN(auto decoded, decode_jws(token));
  auto claims = parse_claims_json(decoded.payload);
  if (!claims) return core::fail(claims.error().message());
  if (claims->exp < unix_seconds(clock) - kExpiryLeewaySeconds) {
    return core::fail("token has expired");
  }
  return std::pair{std::move(decoded), *std::move(claims)};
}

boost::asio::awaitable<core::Result<ValidatedToken>> validate_access_token(
    UnvalidatedToken token, std::chrono::milliseconds jwks_timeout, TrustedDomains trusted,
    const core::Clock& clock, JwksFetch fetch_jwks) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto unverified, decode_token_unverified(token.access_token, clock));
  const auto& kid = unverified.first.header.kid;
  if (!kid) co_return core::fail("No kid in token");
  const auto& issuer = unverified.second.iss;
  if (!is_trusted_issuer(trusted, issuer)) {
    co_return core::fail("Issuer " + issuer + " not found in trusted domains");
  }

  KESTRO_CO_ASSIGN_OR_RETURN(auto jwks, co_await fetch_jwks(issuer, jwks_timeout));
  const nlohmann::json* jwk = nullptr;
  if (auto keys = jwks.find("keys"); keys != jwks.end() && keys->is_array()) {
    for (const auto& candidate : *keys) {
      auto candidate_kid = candidate.is_object() ? candidate.find("kid") : candidate.end();
      if (candidate.is_object() && candidate_kid != candidate.end() && candidate_kid->is_string() &&
          candidate_kid->get_ref<const std::string&>() == *kid) {
        jwk = &candidate;
        break;
      }
    }
  }
  if (!jwk) co_return core::fail("No key with kid=" + *kid + " found in JWKS");
  KESTRO_CO_ASSIGN_OR_RETURN(auto key, VerifyingKey::from_jwk(*jwk));

  // Verified under the algorithm the header names, which must suit the key; the expiry is checked
  // again at the time of verification.
  KESTRO_CO_ASSIGN_OR_RETURN(auto verified, decode_token_unverified(token.access_token, clock));
  KESTRO_CO_RETURN_IF_ERROR(verify_jws(verified.first, verified.first.header.alg, key));

  token.updated_at = unix_seconds(clock);
  co_return ValidatedToken{std::move(verified.first.header), std::move(verified.second),
                           std::move(token)};
}

}  // namespace kestro::controlplane::connection

namespace kestro::controlplane::connection {

JwksFetch default_jwks_fetch() {
  return [](const std::string& issuer, std::chrono::milliseconds timeout) {
    return types::fetch_jwks(types::jwks_url(issuer), timeout);
  };
}

boost::asio::awaitable<core::Result<ValidatedToken>> validate_access_token(
    UnvalidatedToken token, std::chrono::milliseconds jwks_timeout, TrustedDomains trusted) {
  return validate_access_token(std::move(token), jwks_timeout, std::move(trusted),
                               *core::system_clock(), default_jwks_fetch());
}

}  // namespace kestro::controlplane::connection
