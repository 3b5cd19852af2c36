#include "kestro/controlplane/connection/jws.hpp"

#include <gtest/gtest.h>

#include "kestro/core/encoding.hpp"
#include "kestro/testing/controlplane/tokens.hpp"

namespace kestro::controlplane::connection {
namespace {

using testing::controlplane::generate_signing_key;

std::string verify_text(std::string_view token, JwsAlgorithm expected, const nlohmann::json& jwk) {
  auto decoded = decode_jws(token);
  if (!decoded) return decoded.error().message();
  auto key = VerifyingKey::from_jwk(jwk);
  if (!key) return key.error().message();
  auto verified = verify_jws(*decoded, expected, *key);
  return verified ? "ok" : verified.error().message();
}

// Published examples, so the ECDSA raw R||S form and the EdDSA path are checked against tokens
// that another implementation signed.
TEST(Jws, VerifiesPublishedExampleTokens) {
  nlohmann::json es256_jwk = {{"kty", "EC"},
                              {"crv", "P-256"},
                              {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
                              {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}};
  std::string es256 =
      "eyJhbGciOiJFUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0"
      "cnVlfQ."
      "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
  EXPECT_EQ(verify_text(es256, JwsAlgorithm::ES256, es256_jwk), "ok");

  nlohmann::json ed_jwk = {
      {"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}};
  std::string eddsa =
      "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";
  EXPECT_EQ(verify_text(eddsa, JwsAlgorithm::EdDSA, ed_jwk), "ok");

  // One flipped bit in the payload breaks both.
  auto tampered = es256;
  tampered[30] = tampered[30] == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify_text(tampered, JwsAlgorithm::ES256, es256_jwk), "invalid token signature");
}

TEST(Jws, SignsAndVerifiesEveryAsymmetricAlgorithmThroughItsJwk) {
  struct Case {
    JwsAlgorithm alg;
    KeyKind kind;
  };
  const Case cases[] = {
      {JwsAlgorithm::RS256, KeyKind::Rsa},     {JwsAlgorithm::RS384, KeyKind::Rsa},
      {JwsAlgorithm::RS512, KeyKind::Rsa},     {JwsAlgorithm::PS256, KeyKind::Rsa},
      {JwsAlgorithm::PS384, KeyKind::Rsa},     {JwsAlgorithm::PS512, KeyKind::Rsa},
      {JwsAlgorithm::ES256, KeyKind::EcP256},  {JwsAlgorithm::ES384, KeyKind::EcP384},
      {JwsAlgorithm::EdDSA, KeyKind::Ed25519},
  };
  auto rsa = generate_signing_key(KeyKind::Rsa);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(algorithm_name(c.alg)));
    auto key = c.kind == KeyKind::Rsa ? rsa : generate_signing_key(c.kind);
    JwtHeader header;
    header.alg = c.alg;
    header.kid = "k1";
    auto token = sign_jws(header, R"({"sub":"x"})", key);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(verify_text(*token, c.alg, key.public_jwk("k1")), "ok");
    EXPECT_EQ(verify_text(*token, c.alg, key.public_jwk("k1", c.alg)), "ok");

    auto decoded = decode_jws(*token);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header, header);
    EXPECT_EQ(decoded->payload, R"({"sub":"x"})");
    if (c.kind == KeyKind::EcP256) {
      EXPECT_EQ(decoded->signature.size(), 64u);
    }
    if (c.kind == KeyKind::EcP384) {
      EXPECT_EQ(decoded->signature.size(), 96u);
    }
  }
}

TEST(Jws, RefusesAlgorithmsThatDoNotSuitTheKey) {
  auto rsa = generate_signing_key(KeyKind::Rsa);
  auto ec = generate_signing_key(KeyKind::EcP256);
  JwtHeader header;
  header.alg = JwsAlgorithm::RS256;
  auto rs256 = *sign_jws(header, "{}", rsa);
  header.alg = JwsAlgorithm::ES256;
  auto es256 = *sign_jws(header, "{}", ec);

  const std::string mismatch = "token algorithm does not suit the key";
  // The header's algorithm against a key of another type.
  EXPECT_EQ(verify_text(rs256, JwsAlgorithm::RS256, ec.public_jwk("k")), mismatch);
  EXPECT_EQ(verify_text(es256, JwsAlgorithm::ES256, rsa.public_jwk("k")), mismatch);
  // The key's own "alg" disagrees with the header.
  EXPECT_EQ(verify_text(rs256, JwsAlgorithm::RS256, rsa.public_jwk("k", JwsAlgorithm::PS256)),
            mismatch);
  // The accepted algorithm is not the one the header names.
  EXPECT_EQ(verify_text(rs256, JwsAlgorithm::RS384, rsa.public_jwk("k")), mismatch);
  // ES384 against a P-256 key.
  auto p256 = ec.public_jwk("k");
  EXPECT_EQ(verify_text(es256, JwsAlgorithm::ES384, p256), mismatch);
  // HS256 names a symmetric algorithm: no published key can verify it, whatever the signature.
  std::string hs256 = core::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      core::base64url_encode("{}") + "." + core::base64url_encode("sig");
  EXPECT_EQ(verify_text(hs256, JwsAlgorithm::HS256, rsa.public_jwk("k")), mismatch);
  // Signing refuses the mismatch too.
  header.alg = JwsAlgorithm::EdDSA;
  EXPECT_EQ(sign_jws(header, "{}", rsa).error().message(), mismatch);
}

TEST(Jws, ReadsHeadersStrictly) {
  auto token = [](std::string_view header) {
    return core::base64url_encode(header) + "." + core::base64url_encode("{}") + "." +
           core::base64url_encode("sig");
  };
  const std::string algs =
      "expected one of `HS256`, `HS384`, `HS512`, `ES256`, `ES384`, `RS256`, `RS384`, `RS512`, "
      "`PS256`, `PS384`, `PS512`, `EdDSA`";
  struct Case {
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {token(R"({"alg":"none"})"), "unknown variant `none`, " + algs},
      {token(R"({"alg":"rs256"})"), "unknown variant `rs256`, " + algs},
      {token(R"({"typ":"JWT"})"), "invalid token header: missing field `alg`"},
      {token(R"({"alg":"RS256","alg":"none"})"), "invalid token header: duplicate field `alg`"},
      {token(R"({"alg":7})"), "invalid token header: `alg` is not a string"},
      {token(R"({"alg":"RS256","kid":1})"), "invalid token header: `kid` is not a string"},
      {token("[1]"), "invalid token header: not a JSON object"},
      {token("{"), "invalid token header: not JSON"},
      {"a.b", "invalid token: expected three base64url parts"},
      {"a.b.c.d", "invalid token: expected three base64url parts"},
      {"e30=.e30.c2ln", "invalid token: expected three base64url parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto decoded = decode_jws(c.token);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.error);
  }

  auto decoded = decode_jws(token(R"({"alg":"RS256","kid":"abc","x5t#S256":"t","extra":[1]})"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->header.kid, "abc");
  EXPECT_EQ(decoded->header.x5t_s256, "t");
  EXPECT_EQ(decoded->header.typ, std::nullopt);
}

TEST(Jws, DefaultHeaderAndItsCompactForm) {
  EXPECT_EQ(serialize_header(JwtHeader{}), R"({"typ":"JWT","alg":"HS256"})");
  JwtHeader header;
  header.alg = JwsAlgorithm::RS256;
  header.kid = "kid-1";
  header.x5t_s256 = "s";
  EXPECT_EQ(serialize_header(header),
            R"({"typ":"JWT","alg":"RS256","kid":"kid-1","x5t#S256":"s"})");
}

TEST(Jws, BuildsKeysOnlyFromUsablePublicJwks) {
  auto ec = generate_signing_key(KeyKind::EcP256).public_jwk("k");
  auto off_curve = ec;
  off_curve["y"] = ec["x"];
  auto short_x = ec;
  short_x["x"] = "AAAA";
  auto p521 = ec;
  p521["crv"] = "P-521";

  struct Case {
    nlohmann::json jwk;
    std::string error;
  };
  const Case cases[] = {
      {{{"kty", "oct"}, {"k", "c2VjcmV0"}, {"kid", "k"}},
       "symmetric JWK refused: a published key set must not hold `oct` keys"},
      {{{"kty", "DSA"}}, "unsupported JWK key type `DSA`"},
      {{{"n", "AQAB"}}, "invalid JWK: missing `kty`"},
      {{{"kty", "RSA"}, {"e", "AQAB"}}, "invalid JWK: missing `n`"},
      {{{"kty", "RSA"}, {"n", "!!"}, {"e", "AQAB"}}, "invalid JWK: `n` is not base64url"},
      {{{"kty", "OKP"}, {"crv", "X25519"}, {"x", "AAAA"}},
       "unsupported JWK curve `X25519` for key type `OKP`"},
      {p521, "unsupported JWK curve `P-521` for key type `EC`"},
      {short_x, "invalid JWK: EC coordinates of the wrong length"},
      {off_curve, "invalid JWK: not a usable EC public key"},
      {{{"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}, {"alg", "none"}},
       "invalid JWK: unknown variant `none`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, "
       "`ES384`, `RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA`"},
      {nlohmann::json::array(), "invalid JWK: not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jwk.dump());
    auto key = VerifyingKey::from_jwk(c.jwk);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), c.error);
  }
}

TEST(Jws, PemKeysRoundTrip) {
  auto key = generate_signing_key(KeyKind::EcP384);
  auto pub = VerifyingKey::from_public_pem(key.public_pem());
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->kind(), KeyKind::EcP384);
  JwtHeader header;
  header.alg = JwsAlgorithm::ES384;
  auto token = sign_jws(header, "{}", key);
  auto decoded = decode_jws(*token);
  EXPECT_TRUE(verify_jws(*decoded, JwsAlgorithm::ES384, *pub));
  EXPECT_EQ(SigningKey::from_pem("not a key").error().message(), "invalid private key PEM");
}

}  // namespace
}  // namespace kestro::controlplane::connection
