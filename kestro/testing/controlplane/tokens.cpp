#include "kestro/testing/controlplane/tokens.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>

namespace kestro::testing::controlplane {

namespace cc = kestro::controlplane::connection;

namespace {

[[noreturn]] void die(std::string_view what) {
  std::cerr << "token fixture: " << what << '\n';
  std::abort();
}

// Sample data only: this key signs tokens in tests and is trusted nowhere else.
constexpr std::string_view kFixtureRsaKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQD3LrCDcCyeyDd7\n"
    "ZfSymnPmXeCpuXJtY557x/0nd9rQtb/wKLETpdcr1CNdKsx2jn9oXt+f4v9OUNiw\n"
    "/UjsxPhinc9IY5vW06gWnXWAJtNHcq92ibrSooaD6eFcnbh3jRsPcGWiZZ03N2iy\n"
    "n+9r828cvkKndG6SCvIQ/FMY0Ix4ovWcu5nOeFR0TuVIHwZWlgKnJfwInfQZeeGy\n"
    "DRljPxWxzFQAlwuutyT2lDbCzblIaluDmnVjNbaOSgXNL2FM57J1vuvwMb/zssav\n"
    "VTUMCZL39SsIouz3OOyNRtJ6POHtmCY77Ct8xqG/fq5xt5ODJ1+Hx9slzd2HvvHS\n"
    "SiQcCmB5AgMBAAECggEAEvofLCAnFNOrSsqDlFi+UC/h6TXnHpXY24j5mxedEYv6\n"
    "ne4J1kfTsrY5NtRr2ShMiM9L3OMZFcKoOEJh4Geo6C1UdirLkp0yWPYiyMFyVBhu\n"
    "dyvQz44RxLvmhO1I9ci8DJ3k96hUfyI+ZARaZc/NNog25tNOD+FOP1aX7J5KQpKd\n"
    "pxp/N/ATo9OwzPbROLl0iXmfDapnv6WpoPyyIJm4xhSJifoHf7oNKVS+xNhi/Hpa\n"
    "7vr1fcvWpTv0wPdh23v12H1Axga9QCPKCeZH4bs2vhJq4uHj/e7uIMyEfiDUpANA\n"
    "WTxVMwitEaKVcgrwmCs4cqr81xQwhWcehvo0ysVOOQKBgQD970QYiecu+fQ68noA\n"
    "SW5AWI3esInY7cRpvY4Ucq0Mb2WFkM93dhU2cmTBhVhDGKDYAKOey8e8nIZdfxBq\n"
    "ks5YBLeFh2tjB+R4U4mJZfyNTHzuKgfk4TNBa6pK7SqTVjgpVq8kF+wNYOkb/UuM\n"
    "OoGEj4u/vmyfKEWsJbSVSEXd9QKBgQD5MV08Gbyk9hoEOw3Z79B2RW2G7gW8r1aq\n"
    "hYl4HaHDqpY+1CLIGvEbF72Vq873mv+NXXi1olOSp8fHf4sd9jjuwfkdbxVQVaiY\n"
    "Z25EVlfkgd4Zv1n9FF9dp9l3323MzkeFm/Z2XmyFpkQCGnKPOmk5/iPc0ZbXDriL\n"
    "WUHY9bMB9QKBgC7LYcQX3ZdljmEyf9L/tSZ8ayBnbe+g2ToXKVCRVVxeRtoXNnQw\n"
    "OXaAHBshZINwzWsgqwY/TT5vpb8jBDZveUD1FZCwxNRKBws5cbX1KlYrizYkXrIJ\n"
    "4fUjTw1hqR/fmpfblojTM7e/bRWwVrSvr2BrR3h9Me0eccBobl+4Is/lAoGBALAz\n"
    "G33XpO/vpE3Bg/XKAFjglqWFwEC+qkVAzwdDzJISGNKsJTvg8QL7Mm6WYW3rBy/q\n"
    "G+Qyt21HfZeus6un4nHQbllFpoh7SQ8ac3mWo+dLfMQv7W1p7lTGzppYPcdHRINQ\n"
    "2GCyO4H1IrlqAf8MikMbVDhbapD+M7c0kb7bXIvRAoGAX0DY6UrgcqEK6kdO9NHw\n"
    "B4hDGCA205uANFU37PL4MJUvFo6lm1ktJyK/0GqsKYGIE/YdmLh3iYC0hUNg0Vi9\n"
    "zfA6kDB85ERuD4iMUZ91FedzOtsbk7rkUUET1Qj4fimV0O09GfD1+FjzIOVKPEoq\n"
    "mz3m/HXxL9UyWDAybPtU0Ac=\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace

std::string generate_private_key_pem(cc::KeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case cc::KeyKind::Rsa:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
      break;
    case cc::KeyKind::EcP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case cc::KeyKind::EcP384:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case cc::KeyKind::Ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (!key) die("key generation failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("writing the key failed");
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

cc::SigningKey generate_signing_key(cc::KeyKind kind) {
  auto key = cc::SigningKey::from_pem(generate_private_key_pem(kind));
  if (!key) die(key.error().message());
  return *std::move(key);
}

std::string_view fixture_rsa_private_key_pem() { return kFixtureRsaKey; }

std::string sign_token(const cc::SigningKey& key, const cc::JwtHeader& header,
                       const cc::Claims& claims) {
  auto token = cc::sign_jws(header, cc::serialize_claims(claims), key);
  if (!token) die(token.error().message());
  return *std::move(token);
}

cc::ValidatedToken sign_test_token(std::string_view issuer, std::string_view tenant,
                                   std::int64_t lifetime_seconds,
                                   std::optional<std::int64_t> issued_at,
                                   const core::Clock& clock) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (lifetime_seconds > kMax / 1000 || lifetime_seconds < -(kMax / 1000)) {
    die("TimeDelta::seconds out of bounds");
  }
  // The range of the calendar our date library represents.
  const std::int64_t earliest =
      std::chrono::sys_days(std::chrono::year::min() / 1 / 1).time_since_epoch() /
      std::chrono::seconds(1);
  const std::int64_t latest =
      std::chrono::sys_days(std::chrono::year::max() / 12 / 31).time_since_epoch() /
          std::chrono::seconds(1) +
      86399;
  const std::int64_t now = cc::unix_seconds(clock);
  const std::int64_t exp = now + lifetime_seconds;
  if (exp < earliest || exp > latest) die("valid timestamp");

  auto key = cc::SigningKey::from_pem(kFixtureRsaKey);
  if (!key) die("Invalid private key");
  cc::JwtHeader header;
  header.alg = cc::JwsAlgorithm::RS256;
  header.kid = std::string(kFixtureKeyId);
  cc::Claims claims{std::string(kFixtureAudience), std::string(issuer), std::string(tenant), exp};
  auto token = cc::sign_jws(header, cc::serialize_claims(claims), *key);
  if (!token) die("Failed to encode token");
  return cc::ValidatedToken{
      header, claims,
      cc::UnvalidatedToken(*token, "Bearer", lifetime_seconds, issued_at.value_or(now))};
}

cc::ValidatedToken fake_token_values(std::int64_t now, std::int64_t expires_in) {
  return cc::ValidatedToken{
      cc::JwtHeader{}, cc::Claims{"https://aud.fake/", "https://fake.issuer.x", "tenant", now},
      cc::UnvalidatedToken("fake-token-abc1", "Bearer", expires_in, now - expires_in)};
}

boost::asio::awaitable<core::Result<cc::ValidatedToken>> RawTokenFetcher::fetch_token() {
  if (!access_token_) co_return core::fail("Error");
  co_return cc::ValidatedToken{
      cc::JwtHeader{}, cc::Claims{std::nullopt, "", "", 0},
      cc::UnvalidatedToken(*access_token_, "", 10000, cc::unix_seconds(*clock_))};
}

}  // namespace kestro::testing::controlplane
