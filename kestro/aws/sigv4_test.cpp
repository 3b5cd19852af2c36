#include "kestro/aws/sigv4.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "kestro/aws/crypto.hpp"

namespace kestro::aws {
namespace {

using std::chrono::system_clock;

constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kToken = "FwoGZXIvYXdzEXAMPLETOKEN";
constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

SigningParams params_v4() {
  SigningParams params;
  params.credentials.access_key_id = "AKIDEXAMPLE";
  params.credentials.secret_access_key = Secret(std::string(kSecret));
  params.region = "us-east-1";
  params.service_name = "service";
  params.time = system_clock::from_time_t(1440938160);  // 2015-08-30T12:36:00Z
  return params;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

std::string header(const SigningInstructions& instructions, std::string_view name) {
  for (const auto& h : instructions.headers) {
    if (h.name == name) {
      return h.value;
    }
  }
  return "<absent>";
}

TEST(SignRequest, DerivesTheHostFromAnAbsoluteTargetKeepingOnlyAnExplicitPort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://example.com/x", "host:example.com"},
      {"https://example.com:443/x", "host:example.com"},
      {"http://example.com:80/x", "host:example.com"},
      {"http://example.com:443/x", "host:example.com:443"},
      {"https://user@example.com:8443/x", "host:example.com:8443"},
  };
  for (const auto& [target, host_line] : cases) {
    auto output = sign_request({"GET", target, {}, ""}, params_v4());
    ASSERT_TRUE(output.has_value()) << target;
    EXPECT_EQ(lines(output->canonical_request.expose()).at(3), host_line) << target;
  }
  // A host header wins over the target's authority.
  auto output =
      sign_request({"GET", "http://other.example:81/", {{"Host", "example.com"}}, ""}, params_v4());
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(lines(output->canonical_request.expose()).at(3), "host:example.com");
}

TEST(SignRequest, LeavesExcludedHeadersUnsignedAndReplacesStaleSignatureHeaders) {
  auto params = params_v4();
  params.credentials.session_token = Secret(std::string(kToken));
  SignableRequest request{"POST",
                          "/",
                          {{"Host", "example.com"},
                           {"User-Agent", "curl"},
                           {"Authorization", "AWS4-HMAC-SHA256 stale"},
                           {"X-Amzn-Trace-Id", "Root=1"},
                           {"Transfer-Encoding", "chunked"},
                           {"Expect", "100-continue"},
                           {"X-Amz-Date", "19990101T000000Z"},
                           {"X-Amz-Security-Token", "stale-token"},
                           {"Content-Type", "application/json"}},
                          "{}"};
  auto output = sign_request(request, params);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  const auto canonical = lines(output->canonical_request.expose());
  EXPECT_EQ(canonical,
            (std::vector<std::string>{
                "POST", "/", "", "content-type:application/json", "host:example.com",
                "x-amz-date:20150830T123600Z", "x-amz-security-token:" + std::string(kToken), "",
                "content-type;host;x-amz-date;x-amz-security-token", hex_encode(sha256("{}"))}));
  const auto& headers = output->instructions.headers;
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], (Header{"x-amz-date", "20150830T123600Z"}));
  EXPECT_EQ(headers[1], (Header{"x-amz-security-token", std::string(kToken)}));
  EXPECT_EQ(headers[2].name, "authorization");
  EXPECT_EQ(headers[2].value,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, Signature=" +
                output->signature.expose());
}

TEST(SignRequest, EncodesThePathTwiceByDefaultAndOnceOnRequest) {
  auto params = params_v4();
  auto twice = sign_request({"GET", "/a%20b/c d", {{"host", "h"}}, ""}, params);
  params.settings.percent_encoding_mode = PercentEncodingMode::Single;
  params.settings.uri_path_normalization = UriPathNormalization::Disabled;
  auto once = sign_request({"GET", "/a%20b/./c", {{"host", "h"}}, ""}, params);
  ASSERT_TRUE(twice.has_value() && once.has_value());
  EXPECT_EQ(lines(twice->canonical_request.expose()).at(1), "/a%2520b/c%20d");
  EXPECT_EQ(lines(once->canonical_request.expose()).at(1), "/a%20b/./c");
}

TEST(SignRequest, HashesTheBodyAndAddsTheContentHashOnlyWhenAsked) {
  auto params = params_v4();
  auto empty = sign_request({"GET", "/", {{"host", "h"}}, ""}, params);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(lines(empty->canonical_request.expose()).back(), kEmptyHash);
  EXPECT_EQ(header(empty->instructions, "x-amz-content-sha256"), "<absent>");

  params.settings.payload_checksum_kind = PayloadChecksumKind::XAmzSha256;
  auto body = sign_request({"PUT", "/", {{"host", "h"}}, "payload"}, params);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(header(body->instructions, "x-amz-content-sha256"), hex_encode(sha256("payload")));
  EXPECT_EQ(lines(body->canonical_request.expose()).back(), hex_encode(sha256("payload")));
}

TEST(SignRequest, APrecomputedPayloadHashSignsAsTheBodyWould) {
  const std::string payload(300'000, 'p');
  Sha256 pieces;
  for (std::size_t at = 0; at < payload.size(); at += 65'536) {
    pieces.update(std::string_view(payload).substr(at, 65'536));
  }
  const std::string hash = hex_encode(pieces.finish());
  ASSERT_EQ(hash, hex_encode(sha256(payload)));

  for (const auto version : {SignatureVersion::V4, SignatureVersion::V4a}) {
    SCOPED_TRACE(std::string(algorithm_name(version)));
    auto params = params_v4();
    params.version = version;
    params.settings.payload_checksum_kind = PayloadChecksumKind::XAmzSha256;
    const SignableRequest whole{"PUT", "/o?x=1", {{"host", "h"}}, payload};
    SignableRequest hashed{"PUT", "/o?x=1", {{"host", "h"}}, ""};
    hashed.payload_sha256 = hash;
    const auto from_body = sign_request(whole, params);
    const auto from_hash = sign_request(hashed, params);
    ASSERT_TRUE(from_body.has_value() && from_hash.has_value());
    // Version 4a signatures are randomised: the string to sign is what must agree there.
    EXPECT_EQ(from_hash->string_to_sign, from_body->string_to_sign);
    EXPECT_EQ(from_hash->canonical_request.expose(), from_body->canonical_request.expose());
    EXPECT_EQ(header(from_hash->instructions, "x-amz-content-sha256"), hash);
    if (version == SignatureVersion::V4) {
      EXPECT_EQ(from_hash->signature.expose(), from_body->signature.expose());
      EXPECT_EQ(header(from_hash->instructions, "authorization"),
                header(from_body->instructions, "authorization"));
    }
  }

  for (const std::string& bad : {hash.substr(1), std::string(64, 'A'), std::string(64, 'g')}) {
    SignableRequest malformed{"PUT", "/", {{"host", "h"}}, ""};
    malformed.payload_sha256 = bad;
    const auto refused = sign_request(malformed, params_v4());
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message(), "the payload hash is not 64 lower-case hex digits");
  }
}

TEST(SignRequest, SignsTheSameInputToTheSameV4SignatureAndChangesWithEveryPart) {
  const SignableRequest request{"GET", "/p?b=2&a=1", {{"host", "h"}}, ""};
  const auto base = sign_request(request, params_v4())->signature.expose();
  EXPECT_EQ(sign_request(request, params_v4())->signature.expose(), base);
  EXPECT_EQ(base.size(), 64u);

  auto other_time = params_v4();
  other_time.time += std::chrono::seconds(1);
  auto other_region = params_v4();
  other_region.region = "us-west-2";
  auto other_service = params_v4();
  other_service.service_name = "s3";
  auto other_secret = params_v4();
  other_secret.credentials.secret_access_key = Secret("x");
  for (const auto& params : {other_time, other_region, other_service, other_secret}) {
    EXPECT_NE(sign_request(request, params)->signature.expose(), base);
  }
  // Sub-second parts of the time do not change the signature.
  auto fraction = params_v4();
  fraction.time += std::chrono::milliseconds(999);
  EXPECT_EQ(sign_request(request, fraction)->signature.expose(), base);
}

TEST(SignRequest, V4aSendsTheRegionSetAndAnEcdsaSignature) {
  auto params = params_v4();
  params.version = SignatureVersion::V4a;
  params.region = "*";
  auto output = sign_request({"GET", "https://example.com/", {}, ""}, params);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(header(output->instructions, "x-amz-region-set"), "*");
  EXPECT_TRUE(header(output->instructions, "authorization")
                  .starts_with("AWS4-ECDSA-P256-SHA256 Credential=AKIDEXAMPLE/20150830/service/"
                               "aws4_request, SignedHeaders=host;x-amz-date;x-amz-region-set, "
                               "Signature=30"));
  EXPECT_EQ(lines(output->string_to_sign).at(0), "AWS4-ECDSA-P256-SHA256");
}

TEST(DeriveSigv4aKey, IsDeterministicPerCredentials) {
  auto params = params_v4();
  auto first = derive_sigv4a_key(params.credentials);
  auto second = derive_sigv4a_key(params.credentials);
  params.credentials.access_key_id = "AKIDOTHER";
  auto other = derive_sigv4a_key(params.credentials);
  ASSERT_TRUE(first.has_value() && second.has_value() && other.has_value());
  EXPECT_EQ(first->public_key(), second->public_key());
  EXPECT_NE(first->public_key(), other->public_key());
  EXPECT_NE(testing::PrintToString(*first).find("private_key: **REDACTED**"), std::string::npos);
}

TEST(SignRequest, RefusesInputThatCannotBeSigned) {
  struct Case {
    std::string_view label;
    SignableRequest request;
    std::function<void(SigningParams&)> change;
  };
  const auto none = [](SigningParams&) {};
  const Case cases[] = {
      {"no host", {"GET", "/", {}, ""}, none},
      {"bad target", {"GET", "not a target", {{"host", "h"}}, ""}, none},
      {"empty method", {"", "/", {{"host", "h"}}, ""}, none},
      {"header name", {"GET", "/", {{"host", "h"}, {"bad name", "v"}}, ""}, none},
      {"header value", {"GET", "/", {{"host", "h"}, {"x", "a\r\nInjected: 1"}}, ""}, none},
      {"access key",
       {"GET", "/", {{"host", "h"}}, ""},
       [](SigningParams& p) { p.credentials.access_key_id = "AKID\nX"; }},
      {"token",
       {"GET", "/", {{"host", "h"}}, ""},
       [](SigningParams& p) { p.credentials.session_token = Secret("tok\r\nen"); }},
      {"region", {"GET", "/", {{"host", "h"}}, ""}, [](SigningParams& p) { p.region = "a\nb"; }},
      {"service",
       {"GET", "/", {{"host", "h"}}, ""},
       [](SigningParams& p) { p.service_name = "s\x7f"; }},
  };
  for (const auto& c : cases) {
    auto params = params_v4();
    c.change(params);
    EXPECT_FALSE(sign_request(c.request, params).has_value()) << c.label;
  }
  // A tab and bytes above 0x7f are legal header value bytes.
  EXPECT_TRUE(sign_request({"GET", "/", {{"host", "h"}, {"x", "a\tb\xc3\xa9"}}, ""}, params_v4())
                  .has_value());
}

TEST(SigningDebugForms, NeverShowSecretsTokensOrSignatures) {
  auto params = params_v4();
  params.credentials.session_token = Secret(std::string(kToken));
  for (const auto location : {SignatureLocation::Headers, SignatureLocation::QueryParams}) {
    params.settings.signature_location = location;
    auto output = sign_request({"GET", "/", {{"host", "h"}}, ""}, params);
    ASSERT_TRUE(output.has_value());
    const std::string signature = output->signature.expose();
    std::ostringstream streamed;
    streamed << *output << params << output->instructions;
    const std::string forms[] = {streamed.str(), testing::PrintToString(*output),
                                 testing::PrintToString(output->instructions.headers),
                                 testing::PrintToString(output->instructions.params),
                                 fmt::format("{}", output->signature)};
    for (const auto& text : forms) {
      EXPECT_EQ(text.find(signature), std::string::npos) << text;
      EXPECT_EQ(text.find(kToken), std::string::npos) << text;
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    }
  }
}

TEST(AppendQueryParams, EncodesValuesAndKeepsTheFragment) {
  const std::vector<QueryParam> params = {{"X-Amz-Credential", "AKID/scope"}, {"b", "a b"}};
  EXPECT_EQ(append_query_params("/p", params), "/p?X-Amz-Credential=AKID%2Fscope&b=a%20b");
  EXPECT_EQ(append_query_params("/p?x=1", params), "/p?x=1&X-Amz-Credential=AKID%2Fscope&b=a%20b");
  EXPECT_EQ(append_query_params("/p?#f", {{"a", "1"}}), "/p?a=1#f");
}

}  // namespace
}  // namespace kestro::aws
