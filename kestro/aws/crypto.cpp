#include "kestro/aws/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdlib>
#include <ostream>
#include <utility>
#include <vector>

namespace kestro::aws {

namespace {

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct GroupDeleter {
  void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointDeleter {
  void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

constexpr std::string_view kKdfLabel = "AWS4-ECDSA-P256-SHA256";
constexpr int kMaxKdfCounter = 254;

void append_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(value >> shift));
  }
}

// Wipes the bytes it holds when it goes out of scope.
struct ScrubbedBytes {
  std::string bytes;
  ~ScrubbedBytes() {
    if (!bytes.empty()) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
    }
  }
};

}  // namespace

Digest sha256(std::string_view data) {
  Digest out{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Allocation failure of a digest context is as fatal as any other out-of-memory.
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(context_, data.data(), data.size());
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, out.data(), &length);
  return out;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
  return out;
}

EcdsaP256Key::EcdsaP256Key(EVP_PKEY* key, const std::array<std::uint8_t, 65>& public_key)
    : key_(key), public_key_(public_key) {}

EcdsaP256Key::EcdsaP256Key(EcdsaP256Key&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_key_(other.public_key_) {}

EcdsaP256Key& EcdsaP256Key::operator=(EcdsaP256Key&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    public_key_ = other.public_key_;
  }
  return *this;
}

EcdsaP256Key::~EcdsaP256Key() { EVP_PKEY_free(key_); }

std::ostream& operator<<(std::ostream& out, const EcdsaP256Key& key) {
  return out << "EcdsaP256Key { public_key: " << hex_encode(key.public_key_)
             << ", private_key: " << kRedacted << " }";
}

core::Result<std::string> EcdsaP256Key::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_) != 1) {
    return core::fail("ECDSA signing could not be initialised");
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t length = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1) {
    return core::fail("ECDSA signing failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     message.size()) != 1) {
    return core::fail("ECDSA signing failed");
  }
  signature.resize(length);
  return signature;
}

core::Result<EcdsaP256Key> derive_sigv4a_key(const Credentials& credentials) {
  std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BN_CTX, BnCtxDeleter> bn_ctx(BN_CTX_new());
  Bn n_minus_two(BN_new());
  if (!group || !bn_ctx || !n_minus_two ||
      BN_copy(n_minus_two.get(), EC_GROUP_get0_order(group.get())) == nullptr ||
      BN_sub_word(n_minus_two.get(), 2) != 1) {
    return core::fail("the P-256 curve is not available");
  }

  ScrubbedBytes input_key{"AWS4A" + credentials.secret_access_key.expose()};
  std::span<const std::uint8_t> key_bytes(
      reinterpret_cast<const std::uint8_t*>(input_key.bytes.data()), input_key.bytes.size());

  Bn private_scalar(BN_secure_new());
  if (!private_scalar) {
    return core::fail("out of memory deriving the signing key");
  }
  bool found = false;
  for (int counter = 1; counter <= kMaxKdfCounter && !found; ++counter) {
    std::string fixed_input;
    append_be32(fixed_input, 1);
    fixed_input.append(kKdfLabel);
    fixed_input.push_back('\0');
    fixed_input.append(credentials.access_key_id);
    fixed_input.push_back(static_cast<char>(counter));
    append_be32(fixed_input, 256);
    Digest candidate = hmac_sha256(key_bytes, fixed_input);
    const bool converted = BN_bin2bn(candidate.data(), static_cast<int>(candidate.size()),
                                     private_scalar.get()) != nullptr;
    OPENSSL_cleanse(candidate.data(), candidate.size());
    if (!converted) {
      return core::fail("out of memory deriving the signing key");
    }
    if (BN_cmp(private_scalar.get(), n_minus_two.get()) <= 0) {
      found = true;
    }
  }
  if (!found) {
    return core::fail("no SigV4a signing key could be derived from the credentials");
  }
  if (BN_add_word(private_scalar.get(), 1) != 1) {
    return core::fail("out of memory deriving the signing key");
  }

  std::unique_ptr<EC_POINT, PointDeleter> point(EC_POINT_new(group.get()));
  std::array<std::uint8_t, 65> public_key{};
  if (!point ||
      EC_POINT_mul(group.get(), point.get(), private_scalar.get(), nullptr, nullptr,
                   bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, public_key.data(),
                         public_key.size(), bn_ctx.get()) != public_key.size()) {
    return core::fail("the SigV4a public key could not be computed");
  }

  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_scalar.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(),
                                       public_key.size()) != 1) {
    return core::fail("the SigV4a key parameters could not be built");
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return core::fail("the SigV4a key could not be loaded");
  }
  return EcdsaP256Key(key, public_key);
}

}  // namespace kestro::aws
