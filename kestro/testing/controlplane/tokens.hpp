#pragma once

// Token fixtures for tests: keys generated at test time and the fixed RSA key that signs the
// sample tokens. Never linked into a product binary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/controlplane/connection/jws.hpp"
#include "kestro/controlplane/connection/token.hpp"
#include "kestro/controlplane/connection/token_fetching.hpp"
#include "kestro/core/clock.hpp"

namespace kestro::testing::controlplane {

// A fresh private key of the given kind in PKCS#8 PEM form, generated now (RSA keys have 2048
// bits). Stops the test on failure.
std::string generate_private_key_pem(kestro::controlplane::connection::KeyKind kind);

// The same, loaded as a signing key.
kestro::controlplane::connection::SigningKey generate_signing_key(
    kestro::controlplane::connection::KeyKind kind);

// The fixed RSA private key (PKCS#8 PEM) that signs the sample tokens.
std::string_view fixture_rsa_private_key_pem();
// The key id the sample tokens name (12 characters).
inline constexpr std::string_view kFixtureKeyId = "test-key-001";
// The audience of the sample tokens (an HTTPS URL of 38 characters).
inline constexpr std::string_view kFixtureAudience = "https://audience.example.kestro.test/x";

// Signs `claims` under `header` with `key`; stops the test on failure.
std::string sign_token(const kestro::controlplane::connection::SigningKey& key,
                       const kestro::controlplane::connection::JwtHeader& header,
                       const kestro::controlplane::connection::Claims& claims);

// A token signed now with the fixed RSA key: RS256 with the fixture key id, the given issuer and
// tenant, the fixture audience and `exp` = now + lifetime; inner record "Bearer", `expires_in` =
// lifetime, `updated_at` = `issued_at`, or now. Stops the process on a lifetime whose millisecond
// count leaves the 64-bit range ("TimeDelta::seconds out of bounds") or whose expiry is no
// representable date ("valid timestamp").
kestro::controlplane::connection::ValidatedToken sign_test_token(
    std::string_view issuer, std::string_view tenant, std::int64_t lifetime_seconds,
    std::optional<std::int64_t> issued_at = std::nullopt,
    const core::Clock& clock = *core::system_clock());

// A token due for refresh at once: placeholder texts (no JWT, it fails validation), `expires_in`
// as given, `updated_at` = now - expires_in, `exp` = now, the default header.
kestro::controlplane::connection::ValidatedToken fake_token_values(std::int64_t now,
                                                                   std::int64_t expires_in);

// Hands out an unchecked token around a bare access-token text: "Error" without a text;
// otherwise token type "", `expires_in` 10000, `updated_at` now, empty claims, default header.
class RawTokenFetcher final : public kestro::controlplane::connection::TokenFetching {
 public:
  explicit RawTokenFetcher(std::optional<std::string> access_token,
                           std::shared_ptr<core::Clock> clock = core::system_clock())
      : access_token_(std::move(access_token)), clock_(std::move(clock)) {}

  boost::asio::awaitable<core::Result<kestro::controlplane::connection::ValidatedToken>>
  fetch_token() override;

 private:
  std::optional<std::string> access_token_;
  std::shared_ptr<core::Clock> clock_;
};

}  // namespace kestro::testing::controlplane
