#include "kestro/proxy/protocols/http/filters/signatory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include "kestro/aws/credentials.hpp"
#include "kestro/aws/crypto.hpp"
#include "kestro/testing/aws/signature_check.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/body_test_support.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/proxy/protocols/http/filters/injector_test_support.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

namespace directive_docs = kestro::testing::directive;
namespace signature_check = kestro::testing::aws;
using controlplane::EventResult;
using core::log::Level;
using directive::EventSeverity;
using kestro::testing::LogCapture;
using resolvers::testing::credentials_answer;
using resolvers::testing::json;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::signatory";
constexpr std::string_view kAccessKeyId = "AKIDSENTINEL7Q2W";
constexpr std::string_view kSecretKey = "sentinel-secret-key-wJalrXUtnFEMI/K7MDENG+bPxRfiCY";
constexpr std::string_view kSessionToken = "sentinel-session-token-FwoGZXIvYXdzEJr";
constexpr std::string_view kService = "execute-api";
constexpr std::string_view kRegion = "eu-west-1";
constexpr std::string_view kPath = "/v1/items";
constexpr std::string_view kQuery = "b=2&a=1";
// The manual clock's wall time, 1'700'000'000 s after the epoch.
constexpr std::string_view kAmzDate = "20231114T221320Z";
constexpr std::string_view kNonAscii = "caf\xc3\xa9";
constexpr std::size_t kLargeBody = 16 * 1024 * 1024 + 100'000;

using testing_support::PieceSource;

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 37 + 11) % 253);
  return out;
}

json signature_inject(std::string_view version, std::string_view access_key_id = "$AK",
                      std::string_view service = kService) {
  return {{"http",
           {{"signature",
             {{"aws",
               {{"version", version},
                {"serviceName", service},
                {"region", kRegion},
                {"accessKeyId", access_key_id},
                {"secretAccessKey", "$SK"},
                {"sessionToken", "$ST"}}}}}}}};
}

using testing::credential_list;

json all_keys() {
  return credential_list({{"AK", std::string(kAccessKeyId)},
                          {"SK", std::string(kSecretKey)},
                          {"ST", std::string(kSessionToken)}});
}

// A client's POST that already carries a signature of its own and a header the signer must leave
// unsigned; the body streams in as it would from a connection.
HttpRequest client_request(const std::string& content, std::string_view target) {
  auto request = testing::make_request(beast_http::verb::post, target,
                                       {{"Host", "api.example.com"},
                                        {"Content-Type", "application/octet-stream"},
                                        {"Authorization", "AWS4-HMAC-SHA256 Credential=CLIENT"},
                                        {"X-Amz-Date", "20200101T000000Z"},
                                        {"x-amz-security-token", "client-token"},
                                        {"X-Note", kNonAscii}});
  request.head.set(beast_http::field::content_length, std::to_string(content.size()));
  if (!content.empty()) {
    std::deque<std::string> pieces;
    for (std::size_t at = 0; at < content.size(); at += 1 << 20) {
      pieces.push_back(content.substr(at, 1 << 20));
    }
    request.body = Body(std::make_unique<PieceSource>(std::move(pieces)));
  }
  return request;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fields_of(const HttpRequest& request) {
  Fields out;
  for (const auto& field : request.head) {
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

std::vector<std::string> values_of(const HttpRequest& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& field : request.head) {
    if (boost::beast::iequals(field.name_string(), name)) values.emplace_back(field.value());
  }
  return values;
}

// Everything the forwarder would send of the body.
std::string drain(Body& body) {
  std::string out;
  std::string buffer(1 << 16, '\0');
  while (true) {
    auto n = kestro::testing::run(body.read_some(boost::asio::buffer(buffer)));
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

// The version 4a string to sign, rebuilt from the forwarded request alone.
std::string v4a_string_to_sign(const HttpRequest& request,
                               const signature_check::Authorization& authorization,
                               std::string_view body) {
  signature_check::ReceivedRequest received{std::string(request.head.method_string()),
                                            std::string(kPath),
                                            std::string(kQuery),
                                            {},
                                            aws::hex_encode(aws::sha256(body))};
  for (const auto& name : authorization.signed_headers) {
    const auto values = values_of(request, name);
    EXPECT_EQ(values.size(), 1u) << name;
    received.headers.emplace_back(name, values.empty() ? "" : values.front());
  }
  return signature_check::v4a_string_to_sign(received, authorization.signed_headers, kAmzDate,
                                             kService);
}

// The authorization botocore gives the forwarded request: its headers without our authorization
// and without those the signer leaves unsigned.
std::string botocore_authorization(const std::string& python, const HttpRequest& request,
                                   std::string_view body) {
  const auto body_file = std::filesystem::temp_directory_path() /
                         ("kestro-signatory-body-" + std::to_string(::getpid()));
  std::ofstream(body_file, std::ios::binary) << body;
  signature_check::BotocoreInput input;
  input.method = std::string(request.head.method_string());
  input.url = "https://api.example.com" + std::string(request.head.target());
  for (const auto& [name, value] : fields_of(request)) {
    if (boost::beast::iequals(name, "authorization") || value == kNonAscii) continue;
    input.headers.emplace_back(name, value);
  }
  input.body_file = body_file.string();
  input.amz_date = kAmzDate;
  input.access_key = kAccessKeyId;
  input.secret_key = kSecretKey;
  input.session_token = kSessionToken;
  input.service = kService;
  input.region = kRegion;
  std::string out = signature_check::botocore_authorization(python, input);
  std::filesystem::remove(body_file);
  return out;
}

class SignatoryTest : public resolvers::testing::ControlPlaneTest {
 protected:
  shared::BaseContext context_for(const json& inject) {
    return context_with(testing::directive_with_inject(inject));
  }
  shared::BaseContext context_with(directive::AgentProxyDirective directive) {
    return testing::injection_context(client_, std::move(directive));
  }

  void run_signatory(shared::BaseContext& context, WorkloadMessage& message) {
    Signatory signatory(cache_, clock_, {gathering_.gathering(), clock_});
    testing::run_filter(signatory, context, message);
  }

  // The purge task is never run; every test has a cache of its own.
  boost::asio::io_context purge_io_;
  resolvers::CredentialCache cache_{purge_io_.get_executor(), std::chrono::seconds(60), clock_};
};

struct SignedCase {
  std::string version;
  std::size_t body_size;
  // Fields of the client's that the AWS SDKs leave unsigned: forwarded as they came, unsigned.
  Fields unsigned_fields;
};

TEST_F(SignatoryTest, SignsEmptySmallAndSpilledBodiesAndReplacesTheClientsSignature) {
  fake_.answer_always("GetCredentials", credentials_answer(all_keys(), "60"));
  const auto python = signature_check::botocore_python();
  const Fields sdk_unsigned = {{"Expect", "100-continue"},
                               {"User-Agent", "aws-cli/2.15"},
                               {"X-Amzn-Trace-Id", "Root=1-5759e988-bd862e3fe1be46a994272793"}};
  const std::vector<SignedCase> cases = {
      {"4", 0, {}},  {"4", 1234, {}},  {"4", kLargeBody, {}},  {"4", 1234, sdk_unsigned},
      {"4a", 0, {}}, {"4a", 1234, {}}, {"4a", kLargeBody, {}}, {"4a", 1234, sdk_unsigned}};
  const std::string large = pattern(kLargeBody);
  const std::string target = std::string(kPath) + "?" + std::string(kQuery);
  for (const auto& c : cases) {
    SCOPED_TRACE("version " + c.version + ", body of " + std::to_string(c.body_size) + ", " +
                 std::to_string(c.unsigned_fields.size()) + " fields left unsigned");
    const std::string content = large.substr(0, c.body_size);
    auto context = context_for(signature_inject(c.version));
    auto request = client_request(content, target);
    for (const auto& [name, value] : c.unsigned_fields) request.head.insert(name, value);
    auto message = testing::message_with(std::move(request));

    run_signatory(context, message);

    EXPECT_EQ(context.error_message, std::nullopt);
    EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{1});
    EXPECT_EQ(context.event_result, EventResult::Modified);
    auto& forwarded = *message.request;
    // Ours only: the client's values are gone, not kept beside the new ones.
    const auto authorizations = values_of(forwarded, "authorization");
    ASSERT_EQ(authorizations.size(), 1u);
    EXPECT_EQ(values_of(forwarded, "x-amz-date"), std::vector<std::string>{std::string(kAmzDate)});
    EXPECT_EQ(values_of(forwarded, "x-amz-security-token"),
              std::vector<std::string>{std::string(kSessionToken)});
    EXPECT_EQ(values_of(forwarded, "x-note"), std::vector<std::string>{std::string(kNonAscii)});
    const auto authorization = signature_check::parse_authorization(authorizations.front());
    EXPECT_EQ(std::count(authorization.signed_headers.begin(), authorization.signed_headers.end(),
                         "x-note"),
              0);
    EXPECT_EQ(std::count(authorization.signed_headers.begin(), authorization.signed_headers.end(),
                         "x-amz-security-token"),
              1);
    for (const auto& [name, value] : c.unsigned_fields) {
      EXPECT_EQ(values_of(forwarded, name), std::vector<std::string>{value}) << name;
      const std::string lower = boost::algorithm::to_lower_copy(name);
      EXPECT_EQ(std::count(authorization.signed_headers.begin(), authorization.signed_headers.end(),
                           lower),
                0)
          << name;
    }

    // The body goes on whole and unchanged, from memory or from the spill file.
    EXPECT_EQ(forwarded.body.is_streaming(), c.body_size > kWholeBodyLimit);
    EXPECT_FALSE(forwarded.body.is_replaced());
    const std::string sent = drain(forwarded.body);
    EXPECT_TRUE(sent == content) << sent.size() << " of " << content.size();

    if (c.version == "4") {
      EXPECT_EQ(authorization.algorithm, "AWS4-HMAC-SHA256");
      EXPECT_EQ(authorization.credential, std::string(kAccessKeyId) + "/20231114/" +
                                              std::string(kRegion) + "/" + std::string(kService) +
                                              "/aws4_request");
      EXPECT_TRUE(values_of(forwarded, "x-amz-region-set").empty());
      if (python) {
        EXPECT_EQ(botocore_authorization(*python, forwarded, content), authorizations.front());
      }
    } else {
      EXPECT_EQ(authorization.algorithm, "AWS4-ECDSA-P256-SHA256");
      EXPECT_EQ(authorization.credential,
                std::string(kAccessKeyId) + "/20231114/" + std::string(kService) + "/aws4_request");
      EXPECT_EQ(values_of(forwarded, "x-amz-region-set"),
                std::vector<std::string>{std::string(kRegion)});
      aws::Credentials keys{std::string(kAccessKeyId), aws::Secret(std::string(kSecretKey)),
                            std::nullopt, ""};
      auto key = aws::derive_sigv4a_key(keys);
      ASSERT_TRUE(key.has_value());
      EXPECT_TRUE(signature_check::ecdsa_verify(
          key->public_key(), v4a_string_to_sign(forwarded, authorization, content),
          authorization.signature));
    }
  }
  if (!python) {
    GTEST_SKIP() << "version 4 signatures were not recomputed independently: no python3 with "
                    "botocore (Debian package python3-botocore)";
  }
}

// An S3 upload as the AWS CLI sends it through the engine: a payload hash the request states is
// what the signature covers, the header stays as it came and the body streams on unread however
// large; without one the body's hash is signed and added. The path is signed as it came. Each
// forwarded request is checked as S3 checks it, by botocore's S3 signer.
TEST_F(SignatoryTest, S3RequestsAreSignedOverTheirStatedPayloadAndTheirPathAsItCame) {
  fake_.answer_always("GetCredentials", credentials_answer(all_keys(), "60"));
  const auto python = signature_check::botocore_python();
  struct Case {
    std::string name;
    std::optional<std::string> stated;
    std::size_t body_size;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"UNSIGNED-PAYLOAD, spillable body", "UNSIGNED-PAYLOAD", kLargeBody,
       "/bucket/dir/k5%20file.txt"},
      {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", "STREAMING-UNSIGNED-PAYLOAD-TRAILER", 1234,
       "/bucket/%C3%BCber"},
      {"no header", std::nullopt, 1234, "/bucket/a//b/../c"},
  };
  const std::string large = pattern(kLargeBody);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = large.substr(0, c.body_size);
    auto context = context_for(signature_inject("4", "$AK", "s3"));
    auto request = client_request(content, c.path);
    if (c.stated) request.head.insert("X-Amz-Content-Sha256", *c.stated);
    auto message = testing::message_with(std::move(request));

    run_signatory(context, message);

    ASSERT_EQ(context.error_message, std::nullopt);
    auto& forwarded = *message.request;
    EXPECT_EQ(forwarded.head.target(), c.path);
    const std::string hash = aws::hex_encode(aws::sha256(content));
    EXPECT_EQ(values_of(forwarded, "x-amz-content-sha256"),
              std::vector<std::string>{c.stated.value_or(hash)});
    // A stated payload leaves the body unread: still the client's stream, never spilled.
    EXPECT_EQ(forwarded.body.is_streaming(), c.stated.has_value());
    const std::string sent = drain(forwarded.body);
    EXPECT_TRUE(sent == content) << sent.size() << " of " << content.size();
    const auto authorizations = values_of(forwarded, "authorization");
    ASSERT_EQ(authorizations.size(), 1u);
    const auto authorization = signature_check::parse_authorization(authorizations.front());
    EXPECT_EQ(std::count(authorization.signed_headers.begin(), authorization.signed_headers.end(),
                         "x-amz-content-sha256"),
              1);
    if (!python) continue;
    const auto body_file = std::filesystem::temp_directory_path() /
                           ("kestro-signatory-s3-body-" + std::to_string(::getpid()));
    std::ofstream(body_file, std::ios::binary) << content;
    signature_check::BotocoreInput input;
    input.method = std::string(forwarded.head.method_string());
    input.url = "https://api.example.com" + std::string(forwarded.head.target());
    for (const auto& name : authorization.signed_headers) {
      const auto values = values_of(forwarded, name);
      ASSERT_EQ(values.size(), 1u) << name;
      input.headers.emplace_back(name, values.front());
    }
    input.body_file = body_file.string();
    input.amz_date = kAmzDate;
    input.access_key = kAccessKeyId;
    input.secret_key = kSecretKey;
    input.session_token = kSessionToken;
    input.service = "s3";
    input.region = kRegion;
    const auto s3 = signature_check::botocore_s3_signing(*python, input);
    std::filesystem::remove(body_file);
    EXPECT_EQ(s3.failure, "");
    EXPECT_EQ(s3.authorization, authorizations.front());
    EXPECT_EQ(s3.content_sha256, c.stated.value_or(hash));
  }
  if (!python) {
    GTEST_SKIP() << "the S3 signatures were not recomputed independently: no python3 with "
                    "botocore (Debian package python3-botocore)";
  }
}

TEST_F(SignatoryTest, ProxyCredentialsAndHopByHopFieldsAreNeitherSignedNorKept) {
  fake_.answer_always("GetCredentials", credentials_answer(all_keys(), "60"));
  auto context = context_for(signature_inject("4a"));
  auto request = client_request("payload", std::string(kPath) + "?" + std::string(kQuery));
  for (const auto& [name, value] : Fields{{"Proxy-Authorization", "Basic dXNlcjpwYXNz"},
                                          {"proxy-connection", "keep-alive"},
                                          {"Keep-Alive", "timeout=5"},
                                          {"Connection", "keep-alive, X-Hop"},
                                          {"X-HOP", "named"},
                                          {"X-Kept", "kept"}}) {
    request.head.insert(name, value);
  }
  auto message = testing::message_with(std::move(request));

  run_signatory(context, message);

  ASSERT_EQ(context.error_message, std::nullopt);
  const auto& forwarded = *message.request;
  for (const std::string_view gone :
       {"proxy-authorization", "proxy-connection", "keep-alive", "x-hop", "connection"}) {
    EXPECT_TRUE(values_of(forwarded, gone).empty()) << gone;
  }
  const auto authorizations = values_of(forwarded, "authorization");
  ASSERT_EQ(authorizations.size(), 1u);
  const auto authorization = signature_check::parse_authorization(authorizations.front());
  EXPECT_EQ(authorization.signed_headers,
            (std::vector<std::string>{"content-length", "content-type", "host", "x-amz-date",
                                      "x-amz-region-set", "x-amz-security-token", "x-kept"}));
  // The signature holds for the request as it leaves.
  aws::Credentials keys{std::string(kAccessKeyId), aws::Secret(std::string(kSecretKey)),
                        std::nullopt, ""};
  auto key = aws::derive_sigv4a_key(keys);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(signature_check::ecdsa_verify(key->public_key(),
                                            v4a_string_to_sign(forwarded, authorization, "payload"),
                                            authorization.signature));
}

struct FailureCase {
  std::string name;
  json inject;
  // What the control plane answers; null when it is not asked.
  json credentials;
  std::string target;
  std::size_t body_size;
  std::string error;
  std::string log;
};

TEST_F(SignatoryTest, AFailureRecordsItsTextAndForwardsTheRequestAsTheClientSentIt) {
  const std::string inject_error =
      "Kestro encountered an error when trying to inject HTTP credentials: ";
  const std::string no_target = "the request target is neither a path nor an absolute URI";
  const std::vector<FailureCase> cases = {
      {"session token without a credential", signature_inject("4"),
       credential_list(
           {{"AK", std::string(kAccessKeyId)}, {"SK", std::string(kSecretKey)}, {"OTHER", "x"}}),
       "/v1/items", 1234,
       inject_error +
           "Error resolving session token: Missing credential when trying to resolve variable",
       "Resolve variables failed: " + inject_error +
           "Error resolving session token: Missing credential when trying to resolve variable"},
      {"access key as plain text", signature_inject("4a", "AKIDPLAINTEXT"), json(), "/v1/items",
       1234, "Variables to resolve was called, but this type already has resolved variables",
       "Resolve variables failed: Variables to resolve was called, but this type already has "
       "resolved variables"},
      // More than a field of the forwarded head can hold.
      {"a session token too long for a field", signature_inject("4"),
       credential_list({{"AK", std::string(kAccessKeyId)},
                        {"SK", std::string(kSecretKey)},
                        {"ST", std::string(kSessionToken) + std::string(65534, 't')}}),
       "/v1/items", 1234, "header value exceeds 65533 bytes: x-amz-security-token",
       "Error signing for " + std::string(kService) +
           " V4: header value exceeds 65533 bytes: x-amz-security-token"},
      {"target the signer cannot read, spilled body", signature_inject("4"), all_keys(),
       "no-target", kLargeBody, no_target,
       "Error signing for " + std::string(kService) + " V4: " + no_target},
  };
  const std::string large = pattern(kLargeBody);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A lifetime of 0 keeps every case away from the others' credentials.
    if (!c.credentials.is_null()) {
      fake_.answer("GetCredentials", credentials_answer(c.credentials, "0"));
    }
    const std::string content = large.substr(0, c.body_size);
    auto context = context_for(c.inject);
    auto message = testing::message_with(client_request(content, c.target));
    const Fields before = fields_of(*message.request);
    LogCapture logs;

    run_signatory(context, message);

    EXPECT_EQ(context.error_message, c.error);
    EXPECT_EQ(context.event_severity, EventSeverity::kError);
    EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{0});
    EXPECT_EQ(context.event_result, EventResult::Passthrough);
    EXPECT_TRUE(logs.contains(Level::Error, kTarget, c.log));
    EXPECT_EQ(fields_of(*message.request), before);
    const std::string sent = drain(message.request->body);
    EXPECT_TRUE(sent == content) << sent.size() << " of " << content.size();
  }
}

TEST_F(SignatoryTest, WithoutASignatureTheRequestIsLeftAsItCame) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"http", {{"headers", json::array({{{"X-Key", "$K"}, {"action", "replace"}}})}}}},
       "No signature kind specified in inject filters, request won't be signed for a specific "
       "service."},
      {directive_docs::POSTGRES_PASSWORD_INJECT(), "No HTTP injection filters in the directive."},
  };
  for (const auto& [inject, line] : cases) {
    SCOPED_TRACE(line);
    auto context = context_for(inject);
    auto message = testing::message_with(client_request("payload", "/v1/items"));
    const Fields before = fields_of(*message.request);
    LogCapture logs;

    run_signatory(context, message);

    EXPECT_TRUE(logs.contains(Level::Debug, kTarget, line));
    EXPECT_EQ(fields_of(*message.request), before);
    EXPECT_TRUE(message.request->body.is_streaming());
    EXPECT_EQ(drain(message.request->body), "payload");
    EXPECT_TRUE(context.credential_injection_results.empty());
    EXPECT_EQ(context.error_message, std::nullopt);
    EXPECT_EQ(fake_.calls("GetCredentials").size(), 0u);
  }
}

TEST_F(SignatoryTest, KeysTokensAndSignaturesNeverReachTheLog) {
  fake_.answer_always("GetCredentials", credentials_answer(all_keys(), "60"));
  LogCapture logs;
  std::vector<std::string> secrets = {std::string(kSecretKey), std::string(kSessionToken),
                                      std::string(kAccessKeyId)};
  for (const std::string version : {"4", "4a"}) {
    // The second request of each version fails in the signer after resolution: the keys were in
    // hand on both paths.
    for (const std::string target : {"/v1/items", "no-target"}) {
      auto context = context_for(signature_inject(version));
      auto message = testing::message_with(client_request("payload", target));
      run_signatory(context, message);
      for (const auto& value : values_of(*message.request, "authorization")) {
        const auto signature = signature_check::parse_authorization(value).signature;
        if (!signature.empty()) secrets.push_back(signature);
      }
    }
  }
  ASSERT_EQ(secrets.size(), 5u) << "both versions must have signed";
  // The check means something only if the step's DEBUG lines were captured too.
  const auto records = logs.records_for(kTarget);
  ASSERT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const auto& record) { return record.level == Level::Debug; }));
  for (const auto& record : logs.records()) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
