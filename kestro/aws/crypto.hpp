#pragma once

// The digests and the key derivation that request signing needs, over OpenSSL.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kestro/aws/credentials.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/core/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kestro::aws {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);

// SHA-256 over data that arrives in pieces: the same digest as `sha256` of the pieces joined.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view data);
  // The digest of everything given so far; no update may follow.
  Digest finish();

 private:
  EVP_MD_CTX* context_ = nullptr;
};
Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);
using core::hex_encode;

// An ECDSA P-256 key pair derived from AWS credentials for Signature Version 4a.
class EcdsaP256Key {
 public:
  EcdsaP256Key(EcdsaP256Key&&) noexcept;
  EcdsaP256Key& operator=(EcdsaP256Key&&) noexcept;
  ~EcdsaP256Key();

  // The public point in uncompressed form: 0x04, X (32 bytes), Y (32 bytes).
  const std::array<std::uint8_t, 65>& public_key() const { return public_key_; }

  // An ECDSA signature over SHA-256 of `message`, DER-encoded. Fresh randomness per call.
  core::Result<std::string> sign(std::string_view message) const;

  friend std::ostream& operator<<(std::ostream& out, const EcdsaP256Key&);

 private:
  friend core::Result<EcdsaP256Key> derive_sigv4a_key(const Credentials& credentials);
  EcdsaP256Key(EVP_PKEY* key, const std::array<std::uint8_t, 65>& public_key);

  EVP_PKEY* key_ = nullptr;
  std::array<std::uint8_t, 65> public_key_{};
};

// Derives the private scalar with the HMAC-SHA256 counter-mode KDF (one 256-bit block keyed with
// "AWS4A" + secret access key, label "AWS4-ECDSA-P256-SHA256", context the access key ID and a
// one-byte counter), retrying with the next counter while the candidate exceeds n - 2, and takes
// candidate + 1 as the key. The same credentials always give the same key.
core::Result<EcdsaP256Key> derive_sigv4a_key(const Credentials& credentials);

}  // namespace kestro::aws
