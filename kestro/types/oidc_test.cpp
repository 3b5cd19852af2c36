#include "kestro/types/oidc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestro/core/runtime.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"

namespace kestro::types {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedReply;

constexpr std::string_view kRsaKey = R"({"kty":"RSA","kid":"r","n":"AQAB","e":"AQAB"})";
constexpr std::string_view kEcKey = R"({"kty":"EC","crv":"P-256","x":"AA","y":"AA"})";
constexpr std::string_view kOkpKey = R"({"kty":"OKP","crv":"Ed25519","x":"AA"})";
constexpr std::string_view kOctKey = R"({"kty":"oct","k":"c2VjcmV0"})";

struct ReadCase {
  std::string_view name;
  std::string body;
  std::string error;  // empty: the set is read
};

std::string key_set(std::string_view key) { return R"({"keys":[)" + std::string(key) + "]}"; }

TEST(ReadJwks, ReadsKeySetsAndRefusesEverythingElse) {
  const std::vector<ReadCase> cases = {
      // Key sets.
      {"empty set", R"({"keys":[]})", ""},
      {"rsa", key_set(kRsaKey), ""},
      {"ec", key_set(kEcKey), ""},
      {"okp", key_set(kOkpKey), ""},
      {"oct", key_set(kOctKey), ""},
      {"all four",
       key_set(std::string(kRsaKey) + "," + std::string(kEcKey) + "," + std::string(kOkpKey) + "," +
               std::string(kOctKey)),
       ""},
      {"kty last", R"({"keys":[{"n":"AQAB","e":"AQAB","kty":"RSA"}]})", ""},
      {"every common member",
       R"({"keys":[{"kty":"oct","k":"c2VjcmV0","kid":"a","use":"sig","alg":"HS256",)"
       R"("x5u":"https://x","x5t":"t","x5t#S256":"s","key_ops":["sign","verify"],"x5c":[]}]})",
       ""},
      {"null optional members",
       R"({"keys":[{"kty":"oct","k":"c2VjcmV0","kid":null,"key_ops":null,"x5c":null}]})", ""},
      {"unknown members",
       R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB","d":1,"ext":true,"oth":[{}]}],"x":{}})", ""},
      {"another type's members are not looked at",
       R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"AA","y":5,"n":null,"k":[]}]})", ""},
      {"whitespace around", " \t\r\n" + key_set(kOctKey) + " \n\t\r ", ""},
      // Not key sets.
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"not json", "<html>", "expected value at line 1 column 1"},
      {"not an object", "[]", "invalid type: sequence, expected struct JwkSet at line 1 column 1"},
      {"no keys", R"({"key":[]})", "missing field `keys` at line 1 column 10"},
      {"keys twice", R"({"keys":[],"keys":[]})", "duplicate field `keys` at line 1 column 12"},
      {"keys an object", R"({"keys":{}})",
       "invalid type: map, expected a sequence at line 1 column 9"},
      {"keys null", R"({"keys":null})",
       "invalid type: null, expected a sequence at line 1 column 9"},
      {"key not an object", R"({"keys":["k"]})",
       R"(invalid type: string "k", expected struct Jwk at line 1 column 10)"},
      {"unknown kty", R"({"keys":[{"kty":"foo"}]})",
       "unknown variant `foo`, expected one of `EC`, `RSA`, `OKP`, `oct` at line 1 column 17"},
      {"kty lower case", R"({"keys":[{"kty":"rsa","n":"AQAB","e":"AQAB"}]})",
       "unknown variant `rsa`, expected one of `EC`, `RSA`, `OKP`, `oct` at line 1 column 17"},
      {"kty a number", R"({"keys":[{"kty":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"kid a number, no kty", R"({"keys":[{"kid":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"no kty at all", R"({"keys":[{"kid":"a"}]})", "missing field `kty` at line 1 column 20"},
      {"kty twice", R"({"keys":[{"kty":"oct","kty":"oct","k":""}]})",
       "duplicate field `kty` at line 1 column 23"},
      {"rsa without n", R"({"keys":[{"kty":"RSA","e":"AQAB"}]})",
       "missing field `n` at line 1 column 33"},
      {"rsa without e", R"({"keys":[{"kty":"RSA","n":"AQAB"}]})",
       "missing field `e` at line 1 column 33"},
      {"ec without y", R"({"keys":[{"kty":"EC","crv":"P-256","x":"AA"}]})",
       "missing field `y` at line 1 column 44"},
      {"ec without crv", R"({"keys":[{"x":"AA","y":"AA","kty":"EC"}]})",
       "missing field `crv` at line 1 column 39"},
      {"okp without x", R"({"keys":[{"kty":"OKP","crv":"Ed25519"}]})",
       "missing field `x` at line 1 column 38"},
      {"oct without k", R"({"keys":[{"kty":"oct"}]})", "missing field `k` at line 1 column 22"},
      {"n a number", R"({"keys":[{"kty":"RSA","n":65537,"e":"AQAB"}]})",
       "invalid type: integer `65537`, expected a string at line 1 column 27"},
      {"crv null", R"({"keys":[{"kty":"EC","crv":null,"x":"AA","y":"AA"}]})",
       "invalid type: null, expected a string at line 1 column 28"},
      {"k an array", R"({"keys":[{"k":["a"],"kty":"oct"}]})",
       "invalid type: sequence, expected a string at line 1 column 15"},
      {"n twice", R"({"keys":[{"kty":"RSA","n":"AQAB","n":"AQAB","e":"AQAB"}]})",
       "duplicate field `n` at line 1 column 34"},
      {"kid a number", R"({"keys":[{"kty":"oct","k":"","kid":7}]})",
       "invalid type: integer `7`, expected a string at line 1 column 36"},
      {"kid twice", R"({"keys":[{"kty":"oct","k":"","kid":"a","kid":"b"}]})",
       "duplicate field `kid` at line 1 column 40"},
      {"alg a boolean", R"({"keys":[{"kty":"oct","k":"","alg":true}]})",
       "invalid type: boolean `true`, expected a string at line 1 column 36"},
      {"x5t#S256 an object", R"({"keys":[{"kty":"oct","k":"","x5t#S256":{}}]})",
       "invalid type: map, expected a string at line 1 column 41"},
      {"key_ops a string", R"({"keys":[{"kty":"oct","k":"","key_ops":"sign"}]})",
       R"(invalid type: string "sign", expected a sequence at line 1 column 40)"},
      {"x5c holding a number", R"({"keys":[{"kty":"oct","k":"","x5c":["a",1]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 41"},
      {"second key bad", "{\"keys\": [\n  " + std::string(kOctKey) + ",\n  {\"kty\": \"RSA\"}\n]}",
       "missing field `n` at line 3 column 16"},
      {"trailing garbage", key_set(kOctKey) + " x", "trailing characters at line 1 column 41"},
      {"two documents", key_set(kOctKey) + key_set(kOctKey),
       "trailing characters at line 1 column 40"},
      {"unclosed", R"({"keys":[)", "EOF while parsing a list at line 1 column 9"},
      {"not utf-8 in an unknown member", "{\"keys\":[],\"x\":\"\xff\"}",
       "invalid unicode code point at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto read = read_jwks(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
      // The value is the whole document.
      EXPECT_EQ(*read, nlohmann::json::parse(c.body)) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message(), c.error) << c.name;
    }
  }
}

class FetchJwks : public ::testing::Test {
 protected:
  core::Result<nlohmann::json> fetch(std::string url, std::chrono::milliseconds timeout = 2s) {
    return boost::asio::co_spawn(runtime_.executor(), fetch_jwks(std::move(url), timeout),
                                 boost::asio::use_future)
        .get();
  }

  core::Runtime runtime_{1};
  testing::TestHttpServer server_;
};

TEST_F(FetchJwks, ReadsTheKeySetAndLogsTheUrl) {
  testing::LogCapture logs;
  server_.on("/.well-known/openid-configuration/jwks",
             ScriptedReply::text(200, R"({"keys":[{"kty":"oct","k":"c2VjcmV0","kid":"k1"}]})",
                                 "application/json"));
  const std::string url = jwks_url(server_.url(""));
  EXPECT_EQ(url, server_.url("/.well-known/openid-configuration/jwks"));
  auto jwks = fetch(url);
  ASSERT_TRUE(jwks.has_value()) << jwks.error().failure_line();
  EXPECT_EQ((*jwks)["keys"][0]["kid"], "k1");
  EXPECT_TRUE(
      logs.contains(core::log::Level::Debug, "kestro_types::oidc", "Fetching JWKS from " + url));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(jwks_url("https://issuer.example/"),
            "https://issuer.example//.well-known/openid-configuration/jwks");
}

TEST_F(FetchJwks, FailsOnStatusBodyAndTimeOut) {
  server_.on("/missing", ScriptedReply::text(404, "{}"));
  server_.on("/teapot", ScriptedReply::text(599, "{}"));
  server_.on("/html", ScriptedReply::text(200, "<html>"));
  server_.on("/nokeys", ScriptedReply::text(200, R"({"keys":{}})"));
  server_.on("/trailing", ScriptedReply::text(200, R"({"keys":[]} x)"));
  server_.on("/notakey", ScriptedReply::text(200, R"({"keys":[{"kty":"foo"}]})"));
  ScriptedReply slow;
  slow.delay_before_head = 5s;
  server_.on("/slow", slow);

  EXPECT_EQ(fetch(server_.url("/missing")).error().message(),
            "Failed to fetch JWKS, received response code 404 Not Found");
  EXPECT_EQ(fetch(server_.url("/teapot")).error().message(),
            "Failed to fetch JWKS, received response code 599 <unknown status code>");
  for (const auto* path : {"/html", "/nokeys", "/trailing", "/notakey"}) {
    auto failed = fetch(server_.url(path));
    ASSERT_FALSE(failed.has_value()) << path;
    EXPECT_EQ(failed.error().message(), "error decoding response body") << path;
    EXPECT_EQ(failed.error().causes().size(), 1u) << path;
  }
  auto slow_result = fetch(server_.url("/slow"), 200ms);
  ASSERT_FALSE(slow_result.has_value());
  EXPECT_EQ(core::format_error_chain(slow_result.error()),
            "error sending request for url (" + server_.url("/slow") + "); operation timed out");
}

TEST_F(FetchJwks, FailsOnASetWhoseEntriesAreNotKeys) {
  server_.on("/missing-member", ScriptedReply::text(200, R"({"keys":[{"kty":"RSA","n":"AQAB"}]})",
                                                    "application/json"));
  server_.on("/wrong-type",
             ScriptedReply::text(200, R"({"keys":[{"kty":"oct","k":"c2VjcmV0","kid":5}]})",
                                 "application/json"));
  auto missing = fetch(server_.url("/missing-member"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(core::format_error_chain(missing.error()),
            "error decoding response body; missing field `e` at line 1 column 33");
  auto wrong = fetch(server_.url("/wrong-type"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(core::format_error_chain(wrong.error()),
            "error decoding response body; invalid type: integer `5`, expected a string at line 1 "
            "column 44");
}

}  // namespace
}  // namespace kestro::types
