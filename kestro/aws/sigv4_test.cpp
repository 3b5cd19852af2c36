#include "kestro/aws/sigv4.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "kestro/aws/crypto.hpp"
#include "kestro/testing/aws/signature_check.hpp"

namespace kestro::aws {
namespace {

namespace signature_check = ::kestro::testing::aws;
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

TEST(SignRequest, ThePayloadLineIsTheHashTheRequestStatesAndTheHeaderStaysAsItCame) {
  const std::string body_hash = hex_encode(sha256("payload"));
  // Whatever the request states is signed, for every service and both versions; only a request
  // that states nothing has its body hashed.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"UNSIGNED-PAYLOAD", "UNSIGNED-PAYLOAD"},
      {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
      {std::string(kEmptyHash), std::string(kEmptyHash)},
      {"  UNSIGNED-PAYLOAD ", "UNSIGNED-PAYLOAD"},
      {std::nullopt, body_hash},
  };
  for (const auto version : {SignatureVersion::V4, SignatureVersion::V4a}) {
    for (const auto checksum : {PayloadChecksumKind::NoHeader, PayloadChecksumKind::XAmzSha256}) {
      for (const auto& [stated, line] : cases) {
        SCOPED_TRACE(stated.value_or("<no header>"));
        auto params = params_v4();
        params.version = version;
        params.settings.payload_checksum_kind = checksum;
        SignableRequest request{"PUT", "/o", {{"host", "h"}}, "payload"};
        if (stated) request.headers.push_back({"X-Amz-Content-Sha256", *stated});
        const auto output = sign_request(request, params);
        ASSERT_TRUE(output.has_value()) << output.error().message();
        const auto canonical = lines(output->canonical_request.expose());
        EXPECT_EQ(canonical.back(), line);
        // Signed once, with the value the payload line has.
        EXPECT_EQ(std::count(canonical.begin(), canonical.end(), "x-amz-content-sha256:" + line),
                  stated || checksum == PayloadChecksumKind::XAmzSha256 ? 1 : 0);
        // The client's header is kept; only a request without one gets it from the signer.
        EXPECT_EQ(header(output->instructions, "x-amz-content-sha256"),
                  !stated && checksum == PayloadChecksumKind::XAmzSha256 ? body_hash : "<absent>");
      }
    }
  }
  // A stated hash wins over one the caller computed; the body is not read for it.
  SignableRequest hashed{
      "PUT", "/o", {{"host", "h"}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}}, ""};
  hashed.payload_sha256 = body_hash;
  const auto output = sign_request(hashed, params_v4());
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(lines(output->canonical_request.expose()).back(), "UNSIGNED-PAYLOAD");
}

TEST(SignRequest, TwoStatedPayloadHashesAreRefused) {
  const auto output = sign_request({"PUT",
                                    "/o",
                                    {{"host", "h"},
                                     {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
                                     {"X-Amz-Content-SHA256", std::string(kEmptyHash)}},
                                    ""},
                                   params_v4());
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(),
            "the request carries more than one x-amz-content-sha256 header");
}

TEST(SigningSettingsForService, S3SignsThePathAsItComesAndStatesThePayloadHash) {
  const auto s3 = signing_settings_for_service("s3");
  EXPECT_EQ(s3.percent_encoding_mode, PercentEncodingMode::Single);
  EXPECT_EQ(s3.uri_path_normalization, UriPathNormalization::Disabled);
  EXPECT_EQ(s3.payload_checksum_kind, PayloadChecksumKind::XAmzSha256);
  const SigningSettings defaults;
  for (const std::string_view other : {"execute-api", "S3", "s3-object", "", "sqs"}) {
    const auto settings = signing_settings_for_service(other);
    EXPECT_EQ(settings.percent_encoding_mode, defaults.percent_encoding_mode) << other;
    EXPECT_EQ(settings.uri_path_normalization, defaults.uri_path_normalization) << other;
    EXPECT_EQ(settings.payload_checksum_kind, defaults.payload_checksum_kind) << other;
  }
  // Other services keep the double encoding and the normalisation.
  auto params = params_v4();
  params.service_name = "s3";
  params.settings = s3;
  auto once = sign_request({"GET", "/b/dir/k5%20file.txt/../x//y", {{"host", "h"}}, ""}, params);
  params.service_name = "execute-api";
  params.settings = signing_settings_for_service("execute-api");
  auto twice = sign_request({"GET", "/b/dir/k5%20file.txt/../x//y", {{"host", "h"}}, ""}, params);
  ASSERT_TRUE(once.has_value() && twice.has_value());
  EXPECT_EQ(lines(once->canonical_request.expose()).at(1), "/b/dir/k5%20file.txt/../x//y");
  EXPECT_EQ(lines(twice->canonical_request.expose()).at(1), "/b/dir/x/y");
}

// An S3 PUT as the AWS CLI sends it, signed by us and by botocore's S3 signer with the same time
// and keys: the same canonical request, the same "x-amz-content-sha256" and the same
// authorization; a version 4a signature verifies over the canonical request botocore makes of the
// request with its region set.
TEST(SignRequest, S3RequestsSignAsBotocoresS3SignerSignsThem) {
  const auto python = signature_check::botocore_python();
  if (!python) GTEST_SKIP() << "no python3 with botocore (Debian package python3-botocore)";
  constexpr std::string_view kHost = "s3.eu-west-1.amazonaws.com";
  constexpr std::string_view kRegion = "eu-west-1";
  const std::string body = "hello, bucket";
  const std::string body_hash = hex_encode(sha256(body));
  struct Payload {
    std::string name;
    std::vector<Header> headers;
  };
  const std::vector<Payload> payloads = {
      {"UNSIGNED-PAYLOAD", {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}}},
      {"hex hash", {{"x-amz-content-sha256", body_hash}}},
      {"STREAMING-UNSIGNED-PAYLOAD-TRAILER",
       {{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
        {"content-encoding", "aws-chunked"},
        {"x-amz-decoded-content-length", std::to_string(body.size())},
        {"x-amz-trailer", "x-amz-checksum-crc32"}}},
      {"no header", {}},
  };
  // Keys and the path the CLI sends for each: encoded once, never normalised.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"dir/k5 file.txt", "/bucket/dir/k5%20file.txt"},
      {"a+b", "/bucket/a%2Bb"},
      {"\xc3\xbc"
       "ber",
       "/bucket/%C3%BCber"},
      {"a//b/../c", "/bucket/a//b/../c"},
      {"~", "/bucket/~"},
  };
  const auto body_file =
      std::filesystem::temp_directory_path() / ("kestro-s3-body-" + std::to_string(::getpid()));
  std::ofstream(body_file, std::ios::binary) << body;
  const Credentials keys_only{"AKIDEXAMPLE", Secret(std::string(kSecret)), std::nullopt, ""};
  const auto v4a_key = derive_sigv4a_key(keys_only);
  ASSERT_TRUE(v4a_key.has_value());
  // Every row signed by us, version 4 and 4a; botocore signs them all in one process.
  struct Row {
    std::string name;
    std::string stated;  // empty: none
    SigningOutput v4;
    SigningOutput v4a;
  };
  std::vector<Row> rows;
  std::vector<signature_check::BotocoreInput> inputs;
  for (const auto& payload : payloads) {
    for (const auto& [key, path] : keys) {
      std::vector<Header> headers = {{"Host", std::string(kHost)},
                                     {"Content-Type", "text/plain"},
                                     {"Content-Length", std::to_string(body.size())}};
      headers.insert(headers.end(), payload.headers.begin(), payload.headers.end());
      auto params = params_v4();
      params.credentials.session_token = Secret(std::string(kToken));
      params.service_name = "s3";
      params.region = kRegion;
      params.settings = signing_settings_for_service("s3");
      auto v4 = sign_request({"PUT", path, headers, body}, params);
      params.version = SignatureVersion::V4a;
      auto v4a = sign_request({"PUT", path, headers, body}, params);
      ASSERT_TRUE(v4.has_value() && v4a.has_value()) << payload.name << ", key " << key;
      rows.push_back({payload.name + ", key " + key,
                      payload.headers.empty() ? std::string() : payload.headers.front().value,
                      std::move(*v4), std::move(*v4a)});

      signature_check::BotocoreInput input;
      input.method = "PUT";
      input.url = "https://" + std::string(kHost) + path;
      for (const auto& h : headers) input.headers.emplace_back(h.name, h.value);
      input.body_file = body_file.string();
      input.amz_date = "20150830T123600Z";
      input.access_key = "AKIDEXAMPLE";
      input.secret_key = kSecret;
      input.session_token = kToken;
      input.service = "s3";
      input.region = kRegion;
      inputs.push_back(input);
      // The version 4a request: the same with its region set.
      input.headers.emplace_back("x-amz-region-set", std::string(kRegion));
      inputs.push_back(std::move(input));
    }
  }
  const auto theirs = signature_check::botocore_s3_signings(*python, inputs);
  std::filesystem::remove(body_file);
  ASSERT_EQ(theirs.size(), 2 * rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& v4 = theirs[2 * i];
    const auto& v4a = theirs[2 * i + 1];
    SCOPED_TRACE(row.name);
    ASSERT_EQ(v4.failure, "");
    EXPECT_EQ(row.v4.canonical_request.expose(), v4.canonical_request);
    EXPECT_EQ(header(row.v4.instructions, "authorization"), v4.authorization);
    // The client's statement is kept; without one the hash we add is the one botocore sends.
    const auto added = header(row.v4.instructions, "x-amz-content-sha256");
    if (row.stated.empty()) {
      EXPECT_EQ(added, body_hash);
      EXPECT_EQ(v4.content_sha256, body_hash);
    } else {
      EXPECT_EQ(added, "<absent>");
      EXPECT_EQ(v4.content_sha256, row.stated);
    }
    ASSERT_EQ(v4a.failure, "");
    EXPECT_EQ(row.v4a.canonical_request.expose(), v4a.canonical_request);
    const std::string string_to_sign =
        "AWS4-ECDSA-P256-SHA256\n20150830T123600Z\n20150830/s3/aws4_request\n" +
        hex_encode(sha256(v4a.canonical_request));
    EXPECT_TRUE(signature_check::ecdsa_verify(v4a_key->public_key(), string_to_sign,
                                              row.v4a.signature.expose()));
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
  EXPECT_NE(::testing::PrintToString(*first).find("private_key: **REDACTED**"), std::string::npos);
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
    const std::string forms[] = {streamed.str(), ::testing::PrintToString(*output),
                                 ::testing::PrintToString(output->instructions.headers),
                                 ::testing::PrintToString(output->instructions.params),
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
