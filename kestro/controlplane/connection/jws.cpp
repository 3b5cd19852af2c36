#include "kestro/controlplane/connection/jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <set>
#include <vector>

#include "kestro/core/encoding.hpp"

namespace kestro::controlplane::connection {

namespace {

using core::fail;
using core::Result;

constexpr std::string_view kMalformedToken = "invalid token: expected three base64url parts";
constexpr std::string_view kAlgorithmMismatch = "token algorithm does not suit the key";
constexpr std::string_view kInvalidSignature = "invalid token signature";

struct AlgorithmInfo {
  JwsAlgorithm algorithm;
  std::string_view name;
};

constexpr std::array<AlgorithmInfo, 12> kAlgorithms{{
    {JwsAlgorithm::HS256, "HS256"},
    {JwsAlgorithm::HS384, "HS384"},
    {JwsAlgorithm::HS512, "HS512"},
    {JwsAlgorithm::ES256, "ES256"},
    {JwsAlgorithm::ES384, "ES384"},
    {JwsAlgorithm::RS256, "RS256"},
    {JwsAlgorithm::RS384, "RS384"},
    {JwsAlgorithm::RS512, "RS512"},
    {JwsAlgorithm::PS256, "PS256"},
    {JwsAlgorithm::PS384, "PS384"},
    {JwsAlgorithm::PS512, "PS512"},
    {JwsAlgorithm::EdDSA, "EdDSA"},
}};

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

std::shared_ptr<evp_pkey_st> share(EVP_PKEY* key) { return {key, PkeyDeleter{}}; }

const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The key kind an algorithm needs; nullopt for the HMAC family, which no asymmetric key serves.
std::optional<KeyKind> required_kind(JwsAlgorithm algorithm) {
  switch (algorithm) {
    case JwsAlgorithm::ES256:
      return KeyKind::EcP256;
    case JwsAlgorithm::ES384:
      return KeyKind::EcP384;
    case JwsAlgorithm::RS256:
    case JwsAlgorithm::RS384:
    case JwsAlgorithm::RS512:
    case JwsAlgorithm::PS256:
    case JwsAlgorithm::PS384:
    case JwsAlgorithm::PS512:
      return KeyKind::Rsa;
    case JwsAlgorithm::EdDSA:
      return KeyKind::Ed25519;
    case JwsAlgorithm::HS256:
    case JwsAlgorithm::HS384:
    case JwsAlgorithm::HS512:
      break;
  }
  return std::nullopt;
}

// The digest of an algorithm; nullptr for EdDSA, which hashes internally.
const EVP_MD* digest_of(JwsAlgorithm algorithm) {
  switch (algorithm) {
    case JwsAlgorithm::RS256:
    case JwsAlgorithm::PS256:
    case JwsAlgorithm::ES256:
    case JwsAlgorithm::HS256:
      return EVP_sha256();
    case JwsAlgorithm::RS384:
    case JwsAlgorithm::PS384:
    case JwsAlgorithm::ES384:
    case JwsAlgorithm::HS384:
      return EVP_sha384();
    case JwsAlgorithm::RS512:
    case JwsAlgorithm::PS512:
    case JwsAlgorithm::HS512:
      return EVP_sha512();
    case JwsAlgorithm::EdDSA:
      break;
  }
  return nullptr;
}

bool is_pss(JwsAlgorithm algorithm) {
  return algorithm == JwsAlgorithm::PS256 || algorithm == JwsAlgorithm::PS384 ||
         algorithm == JwsAlgorithm::PS512;
}

std::size_t coordinate_size(KeyKind kind) { return kind == KeyKind::EcP384 ? 48 : 32; }

// What kind of key OpenSSL holds; nullopt for anything we do not sign or verify with.
std::optional<KeyKind> kind_of(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return KeyKind::Rsa;
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyKind::Ed25519;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                       &length) != 1) {
      return std::nullopt;
    }
    std::string_view name(group, length);
    if (name == "prime256v1" || name == "P-256") return KeyKind::EcP256;
    if (name == "secp384r1" || name == "P-384") return KeyKind::EcP384;
  }
  return std::nullopt;
}

Result<void> check_algorithm_suits(JwsAlgorithm algorithm, KeyKind kind) {
  auto needed = required_kind(algorithm);
  if (!needed || *needed != kind) return fail(std::string(kAlgorithmMismatch));
  return {};
}

// Raw R||S (JWS form) to the DER form OpenSSL verifies.
std::optional<std::string> raw_to_der(std::string_view raw, std::size_t size) {
  if (raw.size() != 2 * size) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes(raw), static_cast<int>(size), nullptr);
  BIGNUM* s = BN_bin2bn(bytes(raw) + size, static_cast<int>(size), nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

// DER (what OpenSSL signs) to raw R||S, each padded to the coordinate size.
std::optional<std::string> der_to_raw(std::string_view der, std::size_t size) {
  const auto* in = bytes(der);
  std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> sig(
      d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())));
  if (!sig) return std::nullopt;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(2 * size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(r, out, static_cast<int>(size)) < 0 ||
      BN_bn2binpad(s, out + size, static_cast<int>(size)) < 0) {
    return std::nullopt;
  }
  return raw;
}

// Sets up a digest context for signing or verifying with the algorithm's padding.
Result<std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>> digest_context(JwsAlgorithm algorithm,
                                                                 EVP_PKEY* key, bool sign) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return fail("out of memory");
  EVP_PKEY_CTX* pctx = nullptr;
  int ok = sign ? EVP_DigestSignInit(ctx.get(), &pctx, digest_of(algorithm), nullptr, key)
                : EVP_DigestVerifyInit(ctx.get(), &pctx, digest_of(algorithm), nullptr, key);
  if (ok != 1) return fail(std::string(kAlgorithmMismatch));
  if (is_pss(algorithm)) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return fail(std::string(kAlgorithmMismatch));
    }
  }
  return ctx;
}

// A JWK member that must be a base64url string.
Result<std::string> jwk_bytes(const nlohmann::json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) {
    return fail(std::string("invalid JWK: missing `") + name + "`");
  }
  auto decoded = core::base64url_decode(it->get_ref<const std::string&>());
  if (!decoded || decoded->empty()) {
    return fail(std::string("invalid JWK: `") + name + "` is not base64url");
  }
  return std::move(*decoded);
}

Result<std::shared_ptr<evp_pkey_st>> key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return fail(std::string("invalid JWK: not a usable ") + type + " public key");
  }
  auto shared = share(key);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The quick check: on the curve and not the point at infinity. P-256 and P-384 have prime
  // order, so that is the whole check; the full one adds a scalar multiplication per key.
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) {
    return fail(std::string("invalid JWK: not a usable ") + type + " public key");
  }
  return shared;
}

Result<std::shared_ptr<evp_pkey_st>> rsa_from_jwk(const nlohmann::json& jwk) {
  KESTRO_ASSIGN_OR_RETURN(auto n, jwk_bytes(jwk, "n"));
  KESTRO_ASSIGN_OR_RETURN(auto e, jwk_bytes(jwk, "e"));
  std::unique_ptr<BIGNUM, BnDeleter> bn_n(BN_bin2bn(bytes(n), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnDeleter> bn_e(BN_bin2bn(bytes(e), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return fail("invalid JWK: not a usable RSA public key");
  }
  return key_from_params("RSA", bld.get());
}

Result<std::shared_ptr<evp_pkey_st>> ec_from_jwk(const nlohmann::json& jwk, KeyKind kind) {
  KESTRO_ASSIGN_OR_RETURN(auto x, jwk_bytes(jwk, "x"));
  KESTRO_ASSIGN_OR_RETURN(auto y, jwk_bytes(jwk, "y"));
  auto size = coordinate_size(kind);
  if (x.size() != size || y.size() != size) {
    return fail("invalid JWK: EC coordinates of the wrong length");
  }
  std::string point = "\x04" + x + y;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  const char* group = kind == KeyKind::EcP256 ? "P-256" : "P-384";
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return fail("invalid JWK: not a usable EC public key");
  }
  return key_from_params("EC", bld.get());
}

Result<std::shared_ptr<evp_pkey_st>> ed25519_from_jwk(const nlohmann::json& jwk) {
  KESTRO_ASSIGN_OR_RETURN(auto x, jwk_bytes(jwk, "x"));
  if (x.size() != 32) return fail("invalid JWK: Ed25519 key of the wrong length");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(x), x.size());
  if (!key) return fail("invalid JWK: not a usable Ed25519 public key");
  return share(key);
}

std::string optional_string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view algorithm_name(JwsAlgorithm algorithm) {
  for (const auto& info : kAlgorithms) {
    if (info.algorithm == algorithm) return info.name;
  }
  return "";
}

Result<JwsAlgorithm> parse_algorithm(std::string_view name) {
  for (const auto& info : kAlgorithms) {
    if (info.name == name) return info.algorithm;
  }
  std::string message = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < kAlgorithms.size(); ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(kAlgorithms[i].name) + "`";
  }
  return fail(std::move(message));
}

std::string serialize_header(const JwtHeader& header) {
  // nlohmann's ordered_json keeps the order the parameters are added in.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (header.typ) out["typ"] = *header.typ;
  out["alg"] = algorithm_name(header.alg);
  if (header.cty) out["cty"] = *header.cty;
  if (header.jku) out["jku"] = *header.jku;
  if (header.kid) out["kid"] = *header.kid;
  if (header.x5u) out["x5u"] = *header.x5u;
  if (header.x5t) out["x5t"] = *header.x5t;
  if (header.x5t_s256) out["x5t#S256"] = *header.x5t_s256;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<JwtHeader> parse_header_json(std::string_view json) {
  // A header that names a parameter twice is ambiguous (two readers may disagree on which one
  // counts), so it is refused rather than resolved.
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second && !duplicate) duplicate = key;
    }
    return true;
  };
  auto value = nlohmann::json::parse(json.begin(), json.end(), callback, false);
  if (value.is_discarded()) return fail("invalid token header: not JSON");
  if (duplicate) return fail("invalid token header: duplicate field `" + *duplicate + "`");
  if (!value.is_object()) return fail("invalid token header: not a JSON object");

  JwtHeader header;
  header.typ.reset();
  auto text = [&](const char* name, std::optional<std::string>& field) -> Result<void> {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return fail(std::string("invalid token header: `") + name + "` is not a string");
    }
    field = it->get<std::string>();
    return {};
  };
  auto alg = value.find("alg");
  if (alg == value.end()) return fail("invalid token header: missing field `alg`");
  if (!alg->is_string()) return fail("invalid token header: `alg` is not a string");
  KESTRO_ASSIGN_OR_RETURN(header.alg, parse_algorithm(alg->get_ref<const std::string&>()));
  KESTRO_RETURN_IF_ERROR(text("typ", header.typ));
  KESTRO_RETURN_IF_ERROR(text("cty", header.cty));
  KESTRO_RETURN_IF_ERROR(text("jku", header.jku));
  KESTRO_RETURN_IF_ERROR(text("kid", header.kid));
  KESTRO_RETURN_IF_ERROR(text("x5u", header.x5u));
  KESTRO_RETURN_IF_ERROR(text("x5t", header.x5t));
  KESTRO_RETURN_IF_ERROR(text("x5t#S256", header.x5t_s256));
  return header;
}

Result<DecodedJws> decode_jws(std::string_view compact) {
  auto first = compact.find('.');
  if (first == std::string_view::npos) return fail(std::string(kMalformedToken));
  auto second = compact.find('.', first + 1);
  if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos) {
    return fail(std::string(kMalformedToken));
  }
  auto header_text = core::base64url_decode(compact.substr(0, first));
  auto payload = core::base64url_decode(compact.substr(first + 1, second - first - 1));
  auto signature = core::base64url_decode(compact.substr(second + 1));
  if (!header_text || !payload || !signature) return fail(std::string(kMalformedToken));

  DecodedJws out;
  KESTRO_ASSIGN_OR_RETURN(out.header, parse_header_json(*header_text));
  out.payload = std::move(*payload);
  out.signing_input = std::string(compact.substr(0, second));
  out.signature = std::move(*signature);
  return out;
}

Result<VerifyingKey> VerifyingKey::from_jwk(const nlohmann::json& jwk) {
  if (!jwk.is_object()) return fail("invalid JWK: not a JSON object");
  auto kty_it = jwk.find("kty");
  if (kty_it == jwk.end() || !kty_it->is_string()) return fail("invalid JWK: missing `kty`");
  const auto& kty = kty_it->get_ref<const std::string&>();

  std::optional<JwsAlgorithm> stated;
  if (auto alg = jwk.find("alg"); alg != jwk.end() && !alg->is_null()) {
    if (!alg->is_string()) return fail("invalid JWK: `alg` is not a string");
    auto parsed = parse_algorithm(alg->get_ref<const std::string&>());
    if (!parsed) return fail("invalid JWK: " + parsed.error().message());
    stated = *parsed;
  }

  std::shared_ptr<evp_pkey_st> key;
  KeyKind kind{};
  if (kty == "RSA") {
    kind = KeyKind::Rsa;
    KESTRO_ASSIGN_OR_RETURN(key, rsa_from_jwk(jwk));
  } else if (kty == "EC") {
    auto crv = optional_string_member(jwk, "crv");
    if (crv == "P-256") {
      kind = KeyKind::EcP256;
    } else if (crv == "P-384") {
      kind = KeyKind::EcP384;
    } else {
      return fail("unsupported JWK curve `" + crv + "` for key type `EC`");
    }
    KESTRO_ASSIGN_OR_RETURN(key, ec_from_jwk(jwk, kind));
  } else if (kty == "OKP") {
    auto crv = optional_string_member(jwk, "crv");
    if (crv != "Ed25519") return fail("unsupported JWK curve `" + crv + "` for key type `OKP`");
    kind = KeyKind::Ed25519;
    KESTRO_ASSIGN_OR_RETURN(key, ed25519_from_jwk(jwk));
  } else if (kty == "oct") {
    return fail("symmetric JWK refused: a published key set must not hold `oct` keys");
  } else {
    return fail("unsupported JWK key type `" + kty + "`");
  }
  VerifyingKey out(std::move(key), kind);
  out.algorithm_ = stated;
  return out;
}

Result<VerifyingKey> VerifyingKey::from_public_pem(std::string_view pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* raw = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!raw) return fail("invalid public key PEM");
  auto key = share(raw);
  auto kind = kind_of(raw);
  if (!kind) return fail("unsupported public key type");
  return VerifyingKey(std::move(key), *kind);
}

Result<SigningKey> SigningKey::from_pem(std::string_view pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // An empty passphrase callback result keeps OpenSSL from prompting on the terminal.
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(
                            bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                      : nullptr;
  if (!raw) return fail("invalid private key PEM");
  auto key = share(raw);
  auto kind = kind_of(raw);
  if (!kind) return fail("unsupported private key type");
  return SigningKey(std::move(key), *kind);
}

std::string SigningKey::public_pem() const {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

nlohmann::json SigningKey::public_jwk(std::string_view kid, std::optional<JwsAlgorithm> alg) const {
  nlohmann::json jwk = nlohmann::json::object();
  jwk["kid"] = kid;
  if (alg) jwk["alg"] = algorithm_name(*alg);
  auto bn_param = [&](const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    std::unique_ptr<BIGNUM, BnDeleter> owned(bn);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return core::base64url_encode(out);
  };
  switch (kind_) {
    case KeyKind::Rsa:
      jwk["kty"] = "RSA";
      jwk["n"] = bn_param(OSSL_PKEY_PARAM_RSA_N);
      jwk["e"] = bn_param(OSSL_PKEY_PARAM_RSA_E);
      break;
    case KeyKind::EcP256:
    case KeyKind::EcP384: {
      jwk["kty"] = "EC";
      jwk["crv"] = kind_ == KeyKind::EcP256 ? "P-256" : "P-384";
      std::array<std::uint8_t, 1 + 2 * 48> point{};
      std::size_t length = 0;
      EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &length);
      auto size = coordinate_size(kind_);
      jwk["x"] = core::base64url_encode(std::span<const std::uint8_t>(point.data() + 1, size));
      jwk["y"] =
          core::base64url_encode(std::span<const std::uint8_t>(point.data() + 1 + size, size));
      break;
    }
    case KeyKind::Ed25519: {
      jwk["kty"] = "OKP";
      jwk["crv"] = "Ed25519";
      std::array<std::uint8_t, 32> raw{};
      std::size_t length = raw.size();
      EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
      jwk["x"] = core::base64url_encode(raw);
      break;
    }
  }
  return jwk;
}

Result<void> verify_jws(const DecodedJws& token, JwsAlgorithm expected, const VerifyingKey& key) {
  if (token.header.alg != expected) return fail(std::string(kAlgorithmMismatch));
  if (key.algorithm() && *key.algorithm() != expected) {
    return fail(std::string(kAlgorithmMismatch));
  }
  KESTRO_RETURN_IF_ERROR(check_algorithm_suits(expected, key.kind()));

  std::string der;
  std::string_view signature = token.signature;
  if (key.kind() == KeyKind::EcP256 || key.kind() == KeyKind::EcP384) {
    auto converted = raw_to_der(token.signature, coordinate_size(key.kind()));
    if (!converted) return fail(std::string(kInvalidSignature));
    der = std::move(*converted);
    signature = der;
  }
  KESTRO_ASSIGN_OR_RETURN(auto ctx, digest_context(expected, key.key_.get(), false));
  if (EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(token.signing_input),
                       token.signing_input.size()) != 1) {
    return fail(std::string(kInvalidSignature));
  }
  return {};
}

Result<std::string> sign_jws(const JwtHeader& header, std::string_view payload,
                             const SigningKey& key) {
  KESTRO_RETURN_IF_ERROR(check_algorithm_suits(header.alg, key.kind()));
  std::string input =
      core::base64url_encode(serialize_header(header)) + "." + core::base64url_encode(payload);
  KESTRO_ASSIGN_OR_RETURN(auto ctx, digest_context(header.alg, key.key_.get(), true));
  std::size_t length = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes(input), input.size()) != 1) {
    return fail("signing failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes(input), input.size()) != 1) {
    return fail("signing failed");
  }
  signature.resize(length);
  if (key.kind() == KeyKind::EcP256 || key.kind() == KeyKind::EcP384) {
    auto raw = der_to_raw(signature, coordinate_size(key.kind()));
    if (!raw) return fail("signing failed");
    signature = std::move(*raw);
  }
  return input + "." + core::base64url_encode(signature);
}

}  // namespace kestro::controlplane::connection
