#pragma once

// JSON Web Signatures in compact form (RFC 7515) and JSON Web Keys (RFC 7517/7518) over OpenSSL.
//
// Only asymmetric algorithms ever verify: a key set that an issuer publishes must never let
// whoever reads it mint tokens, so symmetric ("oct") keys taken from a key set are refused, and
// "none" is not an algorithm at all. The algorithm a token names must suit the key's type (and the
// key's own "alg", when it states one).

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"

// OpenSSL's key type, kept out of this header.
struct evp_pkey_st;

namespace kestro::controlplane::connection {

// The signature algorithms a header may name. The HMAC names are known so that a token naming
// them is read, but no key from a key set can verify them.
enum class JwsAlgorithm {
  HS256,
  HS384,
  HS512,
  ES256,
  ES384,
  RS256,
  RS384,
  RS512,
  PS256,
  PS384,
  PS512,
  EdDSA,
};

// "RS256", "EdDSA", ...
std::string_view algorithm_name(JwsAlgorithm algorithm);
// Reads an algorithm name exactly as written; "none" and unknown names fail with the
// unknown-variant text.
core::Result<JwsAlgorithm> parse_algorithm(std::string_view name);

// The registered parameters of a JWS header. The default header is {"typ":"JWT","alg":"HS256"}.
struct JwtHeader {
  std::optional<std::string> typ = "JWT";
  JwsAlgorithm alg = JwsAlgorithm::HS256;
  std::optional<std::string> cty;
  std::optional<std::string> jku;
  std::optional<std::string> kid;
  std::optional<std::string> x5u;
  std::optional<std::string> x5t;
  std::optional<std::string> x5t_s256;

  friend bool operator==(const JwtHeader&, const JwtHeader&) = default;
};

// Compact JSON of a header: the present parameters in the order typ, alg, cty, jku, kid, x5u, x5t,
// x5t#S256.
std::string serialize_header(const JwtHeader& header);
// Reads a decoded header part. "alg" is required; other members are skipped.
core::Result<JwtHeader> parse_header_json(std::string_view json);

// A token split into its parts, the signature not yet checked.
struct DecodedJws {
  JwtHeader header;
  std::string payload;        // the decoded payload bytes
  std::string signing_input;  // "<header b64>.<payload b64>", what the signature covers
  std::string signature;      // the decoded signature bytes
};

// Splits a compact token into three base64url parts and reads its header. Verifies nothing.
core::Result<DecodedJws> decode_jws(std::string_view compact);

// The kind of an asymmetric key.
enum class KeyKind { Rsa, EcP256, EcP384, Ed25519 };

// A public key that verifies signatures, made from a JWK.
class VerifyingKey {
 public:
  KeyKind kind() const { return kind_; }
  // The key's own "alg" when its JWK stated one.
  const std::optional<JwsAlgorithm>& algorithm() const { return algorithm_; }

  // Builds a key from one JWK object of a key set: "RSA" (n, e), "EC" (crv P-256 or P-384, x, y)
  // or "OKP" (crv Ed25519, x). "oct" and any other key type are refused.
  static core::Result<VerifyingKey> from_jwk(const nlohmann::json& jwk);
  // Builds a key from a PEM public key (SubjectPublicKeyInfo).
  static core::Result<VerifyingKey> from_public_pem(std::string_view pem);

 private:
  friend core::Result<void> verify_jws(const DecodedJws&, JwsAlgorithm, const VerifyingKey&);
  VerifyingKey(std::shared_ptr<evp_pkey_st> key, KeyKind kind)
      : key_(std::move(key)), kind_(kind) {}
  std::shared_ptr<evp_pkey_st> key_;
  KeyKind kind_;
  std::optional<JwsAlgorithm> algorithm_;
};

// A private key that signs; its material never leaves OpenSSL and has no printable form.
class SigningKey {
 public:
  KeyKind kind() const { return kind_; }
  // Reads a PEM private key (PKCS#8, or the traditional RSA/EC forms).
  static core::Result<SigningKey> from_pem(std::string_view pem);
  // The public half, as a PEM SubjectPublicKeyInfo.
  std::string public_pem() const;
  // The public half as a JWK object with the given key id (and "alg" when given).
  nlohmann::json public_jwk(std::string_view kid,
                            std::optional<JwsAlgorithm> alg = std::nullopt) const;

 private:
  friend core::Result<std::string> sign_jws(const JwtHeader&, std::string_view, const SigningKey&);
  SigningKey(std::shared_ptr<evp_pkey_st> key, KeyKind kind) : key_(std::move(key)), kind_(kind) {}
  std::shared_ptr<evp_pkey_st> key_;
  KeyKind kind_;
};

// Checks that `expected` is the algorithm the header names, that it suits the key (and the key's
// own "alg"), and that the signature verifies.
core::Result<void> verify_jws(const DecodedJws& token, JwsAlgorithm expected,
                              const VerifyingKey& key);

// Signs `payload` (compact JSON) under `header`, whose algorithm must suit the key; returns the
// compact token.
core::Result<std::string> sign_jws(const JwtHeader& header, std::string_view payload,
                                   const SigningKey& key);

}  // namespace kestro::controlplane::connection
