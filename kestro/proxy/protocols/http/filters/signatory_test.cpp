#include "kestro/proxy/protocols/http/filters/signatory.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "kestro/aws/credentials.hpp"
#include "kestro/aws/crypto.hpp"
#include "kestro/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/proxy/resolvers/resolver_test_support.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/log_capture.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

namespace directive_docs = kestro::testing::directive;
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

// Hands out its pieces one read at a time, as a client connection does.
class PieceSource final : public BodySource {
 public:
  explicit PieceSource(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  boost::asio::awaitable<core::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer out) override {
    if (pieces_.empty()) co_return std::size_t{0};
    auto& piece = pieces_.front();
    const std::size_t n = std::min(out.size(), piece.size());
    std::memcpy(out.data(), piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> pieces_;
};

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 37 + 11) % 253);
  return out;
}

json signature_inject(std::string_view version, std::string_view access_key_id = "$AK") {
  return {{"http",
           {{"signature",
             {{"aws",
               {{"version", version},
                {"serviceName", kService},
                {"region", kRegion},
                {"accessKeyId", access_key_id},
                {"secretAccessKey", "$SK"},
                {"sessionToken", "$ST"}}}}}}}};
}

json credential_list(const std::vector<std::pair<std::string, std::string>>& values) {
  json list = json::array();
  for (const auto& [name, value] : values) list.push_back({{"name", name}, {"value", value}});
  return list;
}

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

// "ALG Credential=…, SignedHeaders=…, Signature=…".
struct Authorization {
  std::string algorithm;
  std::string credential;
  std::vector<std::string> signed_headers;
  std::string signature;
};

Authorization parse_authorization(std::string_view text) {
  Authorization out;
  const auto space = text.find(' ');
  out.algorithm = std::string(text.substr(0, space));
  auto part = [&](std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::string();
    const auto start = at + key.size();
    const auto end = text.find(',', start);
    return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
  };
  out.credential = part("Credential=");
  out.signature = part("Signature=");
  const std::string names = part("SignedHeaders=");
  for (std::size_t at = 0; at <= names.size();) {
    const auto end = std::min(names.find(';', at), names.size());
    out.signed_headers.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Verifies a hex DER ECDSA P-256/SHA-256 signature of `message` with an uncompressed point.
bool ecdsa_verify(const std::array<std::uint8_t, 65>& point, std::string_view message,
                  std::string_view signature_hex) {
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  if (ok) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const std::string der = unhex(signature_hex);
    ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  return ok;
}

// The version 4a string to sign, rebuilt from the forwarded request alone: a plain path, a query
// of plain pairs, and header values without inner runs of white space, as these tests send.
std::string v4a_string_to_sign(const HttpRequest& request, const Authorization& authorization,
                               std::string_view body) {
  std::map<std::string, std::string> query;
  for (std::size_t at = 0; at <= kQuery.size();) {
    const auto end = std::min(kQuery.find('&', at), kQuery.size());
    const auto pair = kQuery.substr(at, end - at);
    const auto eq = pair.find('=');
    query.emplace(pair.substr(0, eq), pair.substr(eq + 1));
    at = end + 1;
  }
  std::string canonical =
      std::string(request.head.method_string()) + "\n" + std::string(kPath) + "\n";
  for (auto it = query.begin(); it != query.end(); ++it) {
    canonical += (it == query.begin() ? "" : "&") + it->first + "=" + it->second;
  }
  canonical += "\n";
  std::string names;
  for (const auto& name : authorization.signed_headers) {
    const auto values = values_of(request, name);
    EXPECT_EQ(values.size(), 1u) << name;
    canonical += name + ":" + (values.empty() ? "" : values.front()) + "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  canonical += "\n" + names + "\n" + aws::hex_encode(aws::sha256(body));
  const std::string scope =
      std::string(kAmzDate.substr(0, 8)) + "/" + std::string(kService) + "/aws4_request";
  return "AWS4-ECDSA-P256-SHA256\n" + std::string(kAmzDate) + "\n" + scope + "\n" +
         aws::hex_encode(aws::sha256(canonical));
}

// The Debian packaged botocore, when present, computes the version 4 authorization on its own.
constexpr std::string_view kBotocoreScript = R"(import contextlib, datetime, json, sys
from unittest import mock
import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
spec = json.load(open(sys.argv[1]))
with open(spec['body_file'], 'rb') as f:
    body = f.read()
request = AWSRequest(method=spec['method'], url=spec['url'], data=body, headers=dict(spec['headers']))
fixed = datetime.datetime.strptime(spec['time'], '%Y%m%dT%H%M%SZ')
auth = botocore.auth.SigV4Auth(Credentials(spec['access_key'], spec['secret_key'], spec['token']),
                               spec['service'], spec['region'])
with contextlib.ExitStack() as stack:
    clock = stack.enter_context(mock.patch.object(botocore.auth, 'datetime'))
    clock.datetime.utcnow.return_value = fixed
    clock.datetime.now.return_value = fixed.replace(tzinfo=datetime.timezone.utc)
    if hasattr(botocore.auth, 'get_current_datetime'):
        stack.enter_context(mock.patch.object(botocore.auth, 'get_current_datetime',
                                              return_value=fixed))
    auth.add_auth(request)
print(request.headers['Authorization'])
)";

std::optional<std::string> botocore_python() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    const std::string probe =
        std::string(python) + " -c 'import botocore.auth, botocore.awsrequest' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return std::string(python);
  }
  return std::nullopt;
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The authorization botocore gives the forwarded request: its headers without our authorization
// and without those the signer leaves unsigned.
std::string botocore_authorization(const std::string& python, const HttpRequest& request,
                                   std::string_view body) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kestro-signatory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto body_file = dir / "body";
  const auto spec_file = dir / "spec.json";
  const auto script_file = dir / "sign.py";
  std::ofstream(body_file, std::ios::binary) << body;
  std::ofstream(script_file) << kBotocoreScript;
  json headers = json::array();
  for (const auto& [name, value] : fields_of(request)) {
    if (boost::beast::iequals(name, "authorization") || value == kNonAscii) continue;
    headers.push_back({name, value});
  }
  const json spec = {{"method", std::string(request.head.method_string())},
                     {"url", "https://api.example.com" + std::string(request.head.target())},
                     {"headers", headers},
                     {"body_file", body_file.string()},
                     {"time", kAmzDate},
                     {"access_key", kAccessKeyId},
                     {"secret_key", kSecretKey},
                     {"token", kSessionToken},
                     {"service", kService},
                     {"region", kRegion}};
  std::ofstream(spec_file) << spec.dump();
  const std::string out =
      run_command(python + " " + script_file.string() + " " + spec_file.string() + " 2>&1");
  std::filesystem::remove_all(dir);
  return out;
}

class SignatoryTest : public resolvers::testing::ControlPlaneTest {
 protected:
  shared::BaseContext context_for(const json& inject) {
    auto parsed = directive::AgentProxyDirective::from_json_value(
        directive_docs::with_inject(resolvers::testing::directive_for("api.example.com"), inject));
    EXPECT_TRUE(parsed) << parsed.error().message();
    return context_with(parsed ? *std::move(parsed) : directive::AgentProxyDirective{});
  }
  shared::BaseContext context_with(directive::AgentProxyDirective directive) {
    shared::BaseContext context;
    context.control_plane_client = client_;
    context.client_socket_addr =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.5"), 50000);
    context.proxy_port = 8000;
    context.directive_request =
        resolvers::testing::request_for("api.example.com", "10.0.0.5", 50000);
    context.set_directive(std::move(directive));
    return context;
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
};

TEST_F(SignatoryTest, SignsEmptySmallAndSpilledBodiesAndReplacesTheClientsSignature) {
  fake_.answer_always("GetCredentials", credentials_answer(all_keys(), "60"));
  const auto python = botocore_python();
  const std::vector<SignedCase> cases = {{"4", 0},  {"4", 1234},  {"4", kLargeBody},
                                         {"4a", 0}, {"4a", 1234}, {"4a", kLargeBody}};
  const std::string large = pattern(kLargeBody);
  const std::string target = std::string(kPath) + "?" + std::string(kQuery);
  for (const auto& c : cases) {
    SCOPED_TRACE("version " + c.version + ", body of " + std::to_string(c.body_size));
    const std::string content = large.substr(0, c.body_size);
    auto context = context_for(signature_inject(c.version));
    auto message = testing::message_with(client_request(content, target));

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
    const auto authorization = parse_authorization(authorizations.front());
    EXPECT_EQ(std::count(authorization.signed_headers.begin(), authorization.signed_headers.end(),
                         "x-note"),
              0);
    EXPECT_EQ(std::count(authorization.signed_headers.begin(), authorization.signed_headers.end(),
                         "x-amz-security-token"),
              1);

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
      EXPECT_TRUE(ecdsa_verify(key->public_key(),
                               v4a_string_to_sign(forwarded, authorization, content),
                               authorization.signature));
    }
  }
  if (!python) {
    GTEST_SKIP() << "version 4 signatures were not recomputed independently: no python3 with "
                    "botocore (Debian package python3-botocore)";
  }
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
        const auto signature = parse_authorization(value).signature;
        if (!signature.empty()) secrets.push_back(signature);
      }
    }
  }
  ASSERT_EQ(secrets.size(), 5u) << "both versions must have signed";
  ASSERT_TRUE(logs.contains(Level::Debug, kTarget, "Signatory filter start."));
  for (const auto& record : logs.records()) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
