// Issuer key sets and whole access-token validation. The input is a key set, a line feed and a
// token (split at the last line feed): the key set is read with `read_jwks` and, read or not,
// becomes what the issuer hands out; the token is validated against it. An input without a line
// feed is a token alone, validated against a fixed key set of keys generated at start (and also
// read as a key set). Validation runs on a fixed clock (1700000000), trusting the built-in
// domains and "issuer.test".

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kestro/controlplane/connection/jws.hpp"
#include "kestro/controlplane/connection/token.hpp"
#include "kestro/controlplane/connection/trusted_domain.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/types/oidc.hpp"

namespace {

namespace cc = kestro::controlplane::connection;
using kestro::core::Result;

// A fresh key of one of the kinds below, as a signing key.
enum class Kind { kEcP256, kEcP384, kRsa2048, kEd25519 };
cc::SigningKey generate(Kind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case Kind::kEcP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case Kind::kEcP384:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case Kind::kRsa2048:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
      break;
    case Kind::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key || !bio ||
      !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    std::abort();
  }
  EVP_PKEY_free(key);
  char* pem = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &pem);
  auto signing = cc::SigningKey::from_pem(std::string_view(pem, static_cast<std::size_t>(length)));
  if (!signing) std::abort();
  return *std::move(signing);
}

// One key of each kind, an "oct" key (refused by validation) and two keys sharing a key id.
const nlohmann::json& fixed_key_set() {
  static const nlohmann::json set = [] {
    const auto ec = generate(Kind::kEcP256);
    const auto rsa = generate(Kind::kRsa2048);
    const auto ed = generate(Kind::kEd25519);
    const auto other = generate(Kind::kEcP384);
    return nlohmann::json{{"keys",
                           {ec.public_jwk("ec", cc::JwsAlgorithm::ES256),
                            rsa.public_jwk("rsa"),
                            ed.public_jwk("ed"),
                            {{"kty", "oct"}, {"kid", "oct"}, {"k", "c2VjcmV0"}},
                            other.public_jwk("dup"),
                            ec.public_jwk("dup")}}};
  }();
  return set;
}

boost::asio::awaitable<Result<nlohmann::json>> hand_out(Result<nlohmann::json> jwks) {
  co_return jwks;
}

// What `read_jwks` accepts is a key set, and reads again unchanged from its own writing.
void check_key_set(const nlohmann::json& set) {
  const auto keys = set.find("keys");
  if (!set.is_object() || keys == set.end() || !keys->is_array()) std::abort();
  for (const auto& key : *keys) {
    const auto kty = key.find("kty");
    if (!key.is_object() || kty == key.end() || !kty->is_string()) std::abort();
    const auto& type = kty->get_ref<const std::string&>();
    if (type != "EC" && type != "RSA" && type != "OKP" && type != "oct") std::abort();
  }
  auto again = kestro::types::read_jwks(set.dump());
  if (!again || !(*again == set)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto trusted = [] {
    auto host = kestro::net::parse_host("issuer.test");
    if (!host) std::abort();
    return cc::trusted_domains_with({*std::move(host)});
  }();
  static kestro::core::ManualClock clock;
  static boost::asio::io_context io;

  const auto split = text.rfind('\n');
  const std::string_view set_text = split == std::string_view::npos ? text : text.substr(0, split);
  const std::string_view token_text =
      split == std::string_view::npos ? text : text.substr(split + 1);

  auto read = kestro::types::read_jwks(set_text);
  if (read) check_key_set(*read);
  Result<nlohmann::json> served = fixed_key_set();
  if (split != std::string_view::npos) {
    if (read) {
      served = *std::move(read);
    } else {
      served = kestro::core::unexpected(
          kestro::core::Error(kestro::net::HttpError::decode(read.error().message())));
    }
  }

  cc::JwksFetch fetch = [served = std::move(served)](std::string, std::chrono::milliseconds) {
    return hand_out(served);
  };
  const auto now = cc::unix_seconds(clock);
  auto validated = kestro::core::run_task(
      io, cc::validate_access_token(cc::UnvalidatedToken(token_text, "Bearer", 3600, 0),
                                    std::chrono::seconds(3), trusted, clock, fetch));
  if (validated) {
    if (validated->inner.access_token != token_text || validated->inner.updated_at != now ||
        !validated->header.kid || !cc::is_trusted_issuer(trusted, validated->claims.iss) ||
        validated->claims.exp < now - cc::kExpiryLeewaySeconds) {
      std::abort();
    }
  }
  return 0;
}
