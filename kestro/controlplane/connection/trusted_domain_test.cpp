#include "kestro/controlplane/connection/trusted_domain.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kestro/controlplane/connection/build_settings.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/controlplane/tokens.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"

namespace kestro::controlplane::connection {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestro::testing::controlplane::generate_signing_key;
using kestro::testing::controlplane::sign_token;

const std::string kDomain(kProductionIssuerDomain);

net::Host host(std::string_view text) { return *net::parse_host(text); }

TEST(TrustedDomains, BuiltInDomainsComeFirst) {
  EXPECT_EQ(default_trusted_domains(),
            (TrustedDomains{host(kProductionIssuerDomain), host(kEngineeringIssuerDomain)}));
  auto extra = trusted_domains_with({host("100.200.100.100"), host("Example.COM")});
  ASSERT_EQ(extra.size(), 4u);
  EXPECT_EQ(extra[2], host("100.200.100.100"));
  EXPECT_EQ(extra[3].text(), "example.com");
}

TEST(TrustedDomains, IssuerTrustTable) {
  auto trusted = trusted_domains_with({host("100.200.100.100"), host("[::1]")});
  struct Case {
    std::string issuer;
    bool trusted;
  };
  const Case cases[] = {
      {"https://tenant1.id." + kDomain, true},
      {"https://" + kDomain, true},
      {"https://a.b.c." + kDomain + "/path?q", true},
      {"HTTPS://TENANT1.ID." + kDomain, true},
      {"https://evil" + kDomain, false},
      {"https://" + kDomain + ".evil.example", false},
      {"ftp://tenant1.id." + kDomain, false},
      {"not a url", false},
      {"tenant1.id." + kDomain, false},
      {"http://100.200.100.100:8443", true},
      {"http://100.200.100.101:8443", false},
      {"http://0x64c86464", true},  // the same IPv4 address in another numeric form
      {"https://[::1]/", true},
      {"https://[::2]/", false},
      {"https://100.200.100.100.example/", false},
      {"https://" + kDomain + ":8443/x", true},
      {"file:///" + kDomain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer);
    EXPECT_EQ(is_trusted_issuer(trusted, c.issuer), c.trusted);
  }
}

// Validation against a key set served by a fake fetcher that counts its calls.
class Validation : public ::testing::Test {
 protected:
  Validation() : clock_(core::Clock::SystemTime(1'700'000'000s)) {}

  std::string sign(std::optional<std::string> kid, std::int64_t exp_offset = 600,
                   JwsAlgorithm alg = JwsAlgorithm::RS256, const SigningKey* key = nullptr) {
    JwtHeader header;
    header.alg = alg;
    header.kid = std::move(kid);
    return sign_token(key ? *key : rsa_, header,
                      Claims{std::nullopt, issuer_, "tenant1", now() + exp_offset});
  }

  std::int64_t now() const { return unix_seconds(clock_); }

  core::Result<ValidatedToken> validate(std::string access_token,
                                        std::optional<std::int64_t> updated_at = std::nullopt) {
    asio::io_context io;
    JwksFetch fetch =
        [this](std::string issuer,
               std::chrono::milliseconds timeout) -> asio::awaitable<core::Result<nlohmann::json>> {
      ++fetches_;
      last_issuer_ = issuer;
      last_timeout_ = timeout;
      co_return jwks_;
    };
    return core::run_task(
        io, validate_access_token(UnvalidatedToken(access_token, "Bearer", 3600, updated_at), 3s,
                                  default_trusted_domains(), clock_, fetch));
  }

  std::string failure(std::string access_token) {
    auto result = validate(std::move(access_token));
    return result ? "<ok>" : result.error().message();
  }

  core::ManualClock clock_;
  std::string issuer_ = "https://tenant1.id." + kDomain;
  SigningKey rsa_ = generate_signing_key(KeyKind::Rsa);
  SigningKey ec_ = generate_signing_key(KeyKind::EcP256);
  core::Result<nlohmann::json> jwks_ =
      nlohmann::json{{"keys", {ec_.public_jwk("ec-key"), rsa_.public_jwk("rsa-key")}}};
  int fetches_ = 0;
  std::string last_issuer_;
  std::chrono::milliseconds last_timeout_{0};
};

TEST_F(Validation, ValidTokenComesBackStampedWithNow) {
  auto token = sign("rsa-key");
  auto validated = validate(token, 12345);
  ASSERT_TRUE(validated) << validated.error().message();
  EXPECT_EQ(validated->inner, UnvalidatedToken(token, "Bearer", 3600, now()));
  EXPECT_EQ(validated->claims, (Claims{std::nullopt, issuer_, "tenant1", now() + 600}));
  EXPECT_EQ(validated->header.kid, "rsa-key");
  EXPECT_EQ(validated->header.alg, JwsAlgorithm::RS256);
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(last_issuer_, issuer_);
  EXPECT_EQ(last_timeout_, 3s);
}

TEST_F(Validation, ExpiryLeewayIsSixtySeconds) {
  EXPECT_EQ(failure(sign("rsa-key", -30)), "<ok>");
  EXPECT_EQ(failure(sign("rsa-key", -60)), "<ok>");
  fetches_ = 0;
  EXPECT_EQ(failure(sign("rsa-key", -61)), "token has expired");
  EXPECT_EQ(fetches_, 0);
}

TEST_F(Validation, FailuresBeforeTheKeySetIsFetched) {
  auto header_only = [](std::string_view header, std::string_view payload) {
    return core::base64url_encode(header) + "." + core::base64url_encode(payload) + "." +
           core::base64url_encode("sig");
  };
  std::string claims =
      R"({"iss":")" + issuer_ + R"(","tenant":"t","exp":)" + std::to_string(now() + 60) + "}";
  struct Case {
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {sign(std::nullopt), "No kid in token"},
      {header_only(R"({"alg":"none","kid":"rsa-key"})", claims),
       "unknown variant `none`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, `ES384`, "
       "`RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA`"},
      {header_only(R"({"alg":"RS256","kid":"rsa-key"})", R"({"iss":"i","exp":1})"),
       "missing field `tenant` at line 1 column 19"},
      {header_only(R"({"alg":"RS256","kid":"rsa-key"})",
                   R"({"iss":"i","tenant":"t","aud":["a"],"exp":1})"),
       "invalid type: sequence, expected a string at line 1 column 31"},
      {"not-a-token", "invalid token: expected three base64url parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(failure(c.token), c.error);
  }
  issuer_ = "https://tenant1.id.evil" + kDomain;
  EXPECT_EQ(failure(sign("rsa-key")),
            "Issuer https://tenant1.id.evil" + kDomain + " not found in trusted domains");
  EXPECT_EQ(fetches_, 0);
}

TEST_F(Validation, FailuresAfterTheKeySetIsFetched) {
  // The fetch's own error passes unchanged.
  jwks_ = core::fail("Failed to fetch JWKS, received response code 404 Not Found");
  EXPECT_EQ(failure(sign("rsa-key")), "Failed to fetch JWKS, received response code 404 Not Found");
  jwks_ = nlohmann::json{{"keys", {ec_.public_jwk("ec-key"), rsa_.public_jwk("rsa-key")}}};

  EXPECT_EQ(failure(sign("other")), "No key with kid=other found in JWKS");
  // Key ids compare byte for byte.
  EXPECT_EQ(failure(sign("RSA-KEY")), "No key with kid=RSA-KEY found in JWKS");
  // The header names RS256 but the key of that id is an EC key.
  EXPECT_EQ(failure(sign("ec-key")), "token algorithm does not suit the key");
  // A bad signature: signed by another RSA key.
  auto stranger = generate_signing_key(KeyKind::Rsa);
  EXPECT_EQ(failure(sign("rsa-key", 600, JwsAlgorithm::RS256, &stranger)),
            "invalid token signature");

  // HS256 signed with the published RSA key's bytes as a secret would be the classic forgery; no
  // published key verifies HS256, and an "oct" key is refused outright.
  std::string hs256 =
      core::base64url_encode(R"({"alg":"HS256","kid":"rsa-key"})") + "." +
      core::base64url_encode(serialize_claims(Claims{std::nullopt, issuer_, "t", now() + 600})) +
      "." + core::base64url_encode("forged");
  EXPECT_EQ(failure(hs256), "token algorithm does not suit the key");
  jwks_ = nlohmann::json{{"keys", {{{"kty", "oct"}, {"kid", "rsa-key"}, {"k", "c2VjcmV0"}}}}};
  EXPECT_EQ(failure(hs256), "symmetric JWK refused: a published key set must not hold `oct` keys");
}

TEST_F(Validation, FirstKeyWithTheKidWins) {
  auto other = generate_signing_key(KeyKind::Rsa);
  jwks_ = nlohmann::json{{"keys", {rsa_.public_jwk("dup"), other.public_jwk("dup")}}};
  EXPECT_EQ(failure(sign("dup")), "<ok>");
  jwks_ = nlohmann::json{{"keys", {other.public_jwk("dup"), rsa_.public_jwk("dup")}}};
  EXPECT_EQ(failure(sign("dup")), "invalid token signature");
}

TEST_F(Validation, EveryAsymmetricKeyTypeValidates) {
  auto p384 = generate_signing_key(KeyKind::EcP384);
  auto ed = generate_signing_key(KeyKind::Ed25519);
  jwks_ = nlohmann::json{
      {"keys",
       {ec_.public_jwk("a", JwsAlgorithm::ES256), p384.public_jwk("b"), ed.public_jwk("c")}}};
  EXPECT_EQ(failure(sign("a", 600, JwsAlgorithm::ES256, &ec_)), "<ok>");
  EXPECT_EQ(failure(sign("b", 600, JwsAlgorithm::ES384, &p384)), "<ok>");
  EXPECT_EQ(failure(sign("c", 600, JwsAlgorithm::EdDSA, &ed)), "<ok>");
}

// The whole road against a key set served on loopback, with the real key-set request, as a table.
TEST(LoopbackKeySet, ValidationTable) {
  kestro::testing::LogCapture logs;
  kestro::testing::TestHttpServer server;
  core::ManualClock clock(core::Clock::SystemTime(1'750'000'000s));
  const std::int64_t now = unix_seconds(clock);
  const std::string issuer = server.url("");
  const std::string jwks_path = "/.well-known/openid-configuration/jwks";
  auto rsa = generate_signing_key(KeyKind::Rsa);
  auto ec = generate_signing_key(KeyKind::EcP256);
  server.on(jwks_path,
            kestro::testing::ScriptedReply::text(
                200, nlohmann::json{{"keys", {rsa.public_jwk("rsa"), ec.public_jwk("ec")}}}.dump(),
                "application/json"));
  auto trusted = trusted_domains_with({*net::parse_host("127.0.0.1")});

  auto sign = [&](std::optional<std::string> kid, std::int64_t exp_offset = 600,
                  std::string iss = "") {
    JwtHeader header;
    header.alg = JwsAlgorithm::RS256;
    header.kid = std::move(kid);
    return sign_token(rsa, header,
                      Claims{"aud", iss.empty() ? issuer : iss, "t", now + exp_offset});
  };
  auto unsigned_token = [&](std::string_view header) {
    return core::base64url_encode(header) + "." +
           core::base64url_encode(serialize_claims(Claims{"aud", issuer, "t", now + 600})) + "." +
           core::base64url_encode("not a signature");
  };
  auto validate = [&](std::string access_token) {
    asio::io_context io;
    return core::run_task(
        io, validate_access_token(UnvalidatedToken(access_token, "Bearer", 300, 1), 2s, trusted,
                                  clock, default_jwks_fetch()));
  };

  auto validated = validate(sign("rsa"));
  ASSERT_TRUE(validated) << validated.error().message();
  EXPECT_EQ(validated->inner.updated_at, now);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, jwks_path);
  EXPECT_TRUE(logs.contains(core::log::Level::Debug, "kestro_types::oidc",
                            "Fetching JWKS from " + issuer + jwks_path));

  struct Case {
    std::string token;
    std::string error;
    bool fetches;
  };
  const Case cases[] = {
      {sign(std::nullopt), "No kid in token", false},
      {sign("rsa", 600, "http://127.0.0.2:1"),
       "Issuer http://127.0.0.2:1 not found in trusted domains", false},
      {sign("rsa", -61), "token has expired", false},
      {sign("unknown"), "No key with kid=unknown found in JWKS", true},
      {sign("ec"), "token algorithm does not suit the key", true},
      {unsigned_token(R"({"alg":"none","kid":"rsa"})"),
       "unknown variant `none`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, `ES384`, "
       "`RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA`",
       false},
      {unsigned_token(R"({"alg":"HS256","kid":"rsa"})"), "token algorithm does not suit the key",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto requests_before = server.requests().size();
    auto result = validate(c.token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(server.requests().size(), requests_before + (c.fetches ? 1 : 0));
  }

  server.on(jwks_path, kestro::testing::ScriptedReply::text(404, "gone"));
  EXPECT_EQ(validate(sign("rsa")).error().message(),
            "Failed to fetch JWKS, received response code 404 Not Found");
}

}  // namespace
}  // namespace kestro::controlplane::connection
