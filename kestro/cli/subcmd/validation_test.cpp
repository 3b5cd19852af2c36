// The access-token checks as `credentials get` runs them: built-in trusted domains, the key set
// from a real TLS server on loopback reached through the resolver, a 2-second key-set time-out.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kestro/cli/subcmd/credentials_get.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/controlplane/tokens.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"

namespace kestro::cli::subcmd {
namespace {

namespace asio = boost::asio;
using controlplane::connection::Claims;
using controlplane::connection::JwsAlgorithm;
using controlplane::connection::JwtHeader;
using controlplane::connection::KeyKind;
using controlplane::connection::SigningKey;
using controlplane::connection::UnvalidatedToken;
using controlplane::connection::ValidatedToken;
using kestro::testing::ScriptedReply;

class AccessTokenValidationTest : public ::testing::Test {
 protected:
  AccessTokenValidationTest()
      : certificate_(ca_.issue_server()),
        roots_(ca_.certificate_pem()),
        server_(certificate_),
        ec_key_(kestro::testing::controlplane::generate_signing_key(KeyKind::EcP256)) {
    serve_keys({ec_key_.public_jwk("k1")});
    resolve_ = [this](std::string_view url) {
      resolved_.emplace_back(url);
      // Every issuer of these tests is served by the one loopback server.
      const auto path = url.find("/.well-known");
      return server_.url(url.substr(path));
    };
  }

  void serve_keys(std::vector<nlohmann::json> keys) {
    server_.on("/.well-known/openid-configuration/jwks",
               ScriptedReply::text(200, nlohmann::json{{"keys", keys}}.dump(), "application/json"));
  }

  static std::int64_t now() {
    return controlplane::connection::unix_seconds(*core::system_clock());
  }

  std::string token(std::string issuer, std::int64_t exp_offset = 3600,
                    std::optional<std::string> kid = "k1",
                    std::optional<std::string> aud = std::nullopt) {
    JwtHeader header;
    header.alg = JwsAlgorithm::ES256;
    header.kid = std::move(kid);
    Claims claims;
    claims.aud = std::move(aud);
    claims.iss = std::move(issuer);
    claims.tenant = "tn";
    claims.exp = now() + exp_offset;
    return kestro::testing::controlplane::sign_token(ec_key_, header, claims);
  }

  core::Result<ValidatedToken> validate(std::string access_token) {
    asio::io_context io;
    return core::run_task(
        io, validate_access_token(UnvalidatedToken(access_token, "Bearer", 3600, now()),
                                  controlplane::connection::default_trusted_domains(), kJwksTimeout,
                                  resolve_, *core::system_clock()));
  }

  kestro::testing::TestCa ca_;
  kestro::testing::IssuedCertificate certificate_;
  kestro::testing::ScopedSystemRoots roots_;
  kestro::testing::TestHttpServer server_;
  SigningKey ec_key_;
  UrlResolver resolve_;
  std::vector<std::string> resolved_;
};

TEST_F(AccessTokenValidationTest, AcceptedTokens) {
  for (const std::string& t :
       {token("https://tn.id.kestro.cloud"), token("https://tn.id.kestro.cloud", -30),
        token("https://x.kestro.engineering"),
        token("https://tn.id.kestro.cloud", 3600, "k1", "any audience")}) {
    auto validated = validate(t);
    ASSERT_TRUE(validated) << validated.error().failure_line();
    EXPECT_EQ(validated->claims.tenant, "tn");
    EXPECT_EQ(validated->inner.access_token, t);
  }
  EXPECT_EQ(resolved_.front(), "https://tn.id.kestro.cloud/.well-known/openid-configuration/jwks");
}

TEST_F(AccessTokenValidationTest, IssuerIsJoinedVerbatim) {
  ASSERT_TRUE(validate(token("https://tn.id.kestro.cloud/")));
  EXPECT_EQ(resolved_.back(), "https://tn.id.kestro.cloud//.well-known/openid-configuration/jwks");
}

TEST_F(AccessTokenValidationTest, RefusedTokens) {
  struct Case {
    std::string token;
    std::string line;  // empty: the token library's own text
  };
  const std::vector<Case> cases = {
      {token("https://tn.id.kestro.cloud", -61), ""},
      {token("https://tn.id.kestro.cloud", 3600, std::nullopt), "No kid in token"},
      {token("https://xkestro.cloud"), "Issuer https://xkestro.cloud not found in trusted domains"},
      {token("https://tn.id.kestro.cloud", 3600, "other"), "No key with kid=other found in JWKS"},
      {"not-a-token", ""},
  };
  for (const auto& c : cases) {
    auto validated = validate(c.token);
    ASSERT_FALSE(validated) << c.line;
    if (!c.line.empty()) {
      EXPECT_EQ(validated.error().failure_line(), c.line);
    }
  }

  // "aud" must be one text.
  JwtHeader header;
  header.alg = JwsAlgorithm::ES256;
  header.kid = "k1";
  const std::string payload = nlohmann::json{
      {"aud", {"a", "b"}},
      {"iss", "https://tn.id.kestro.cloud"},
      {"tenant", "tn"},
      {"exp", now() + 3600}}.dump();
  auto listed = controlplane::connection::sign_jws(header, payload, ec_key_);
  ASSERT_TRUE(listed);
  EXPECT_FALSE(validate(*listed));
}

TEST_F(AccessTokenValidationTest, AlgorithmMustSuitThePublishedKey) {
  auto rsa = SigningKey::from_pem(kestro::testing::controlplane::fixture_rsa_private_key_pem());
  ASSERT_TRUE(rsa);
  JwtHeader header;
  header.alg = JwsAlgorithm::RS256;
  header.kid = "k1";
  Claims claims;
  claims.iss = "https://tn.id.kestro.cloud";
  claims.tenant = "tn";
  claims.exp = now() + 3600;
  const std::string rs256 = kestro::testing::controlplane::sign_token(*rsa, header, claims);
  EXPECT_FALSE(validate(rs256));  // the key set holds an EC key under "k1"
}

TEST_F(AccessTokenValidationTest, KeySetFailures) {
  server_.on("/.well-known/openid-configuration/jwks", ScriptedReply::text(404, "no"));
  EXPECT_EQ(validate(token("https://tn.id.kestro.cloud")).error().failure_line(),
            "Failed to fetch JWKS, received response code 404 Not Found");

  ScriptedReply stalled = ScriptedReply::text(200, "{}");
  stalled.delay_before_head = std::chrono::seconds(5);
  server_.on("/.well-known/openid-configuration/jwks", stalled);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(validate(token("https://tn.id.kestro.cloud")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace kestro::cli::subcmd
