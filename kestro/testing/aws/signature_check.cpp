#include "kestro/testing/aws/signature_check.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "kestro/aws/crypto.hpp"

namespace kestro::testing::aws {
namespace {

// Pins botocore's clock to the given signing time, so that it signs as of the moment the
// request was signed.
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

// The same with botocore's S3 signer, for a list of requests, each set up for the payload that it
// states; prints what it signed as one JSON array.
constexpr std::string_view kBotocoreS3Script = R"(import contextlib, datetime, json, sys
from unittest import mock
import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

def sign(spec):
    with open(spec['body_file'], 'rb') as f:
        body = f.read()
    request = AWSRequest(method=spec['method'], url=spec['url'], data=body,
                         headers=dict(spec['headers']))
    stated = [v for k, v in spec['headers'] if k.lower() == 'x-amz-content-sha256']
    if stated and stated[0] == 'UNSIGNED-PAYLOAD':
        request.context['client_config'] = Config(s3={'payload_signing_enabled': False})
    elif stated and stated[0] == 'STREAMING-UNSIGNED-PAYLOAD-TRAILER':
        request.context['checksum'] = {'request_algorithm': {
            'in': 'trailer', 'algorithm': 'crc32', 'name': 'x-amz-checksum-crc32'}}
    fixed = datetime.datetime.strptime(spec['time'], '%Y%m%dT%H%M%SZ')
    auth = botocore.auth.S3SigV4Auth(
        Credentials(spec['access_key'], spec['secret_key'], spec['token']), spec['service'],
        spec['region'])
    signed = {}
    canonical_request = auth.canonical_request
    def keep_canonical_request(request):
        signed['canonical_request'] = canonical_request(request)
        return signed['canonical_request']
    auth.canonical_request = keep_canonical_request
    with contextlib.ExitStack() as stack:
        clock = stack.enter_context(mock.patch.object(botocore.auth, 'datetime'))
        clock.datetime.utcnow.return_value = fixed
        clock.datetime.now.return_value = fixed.replace(tzinfo=datetime.timezone.utc)
        if hasattr(botocore.auth, 'get_current_datetime'):
            stack.enter_context(mock.patch.object(botocore.auth, 'get_current_datetime',
                                                  return_value=fixed))
        auth.add_auth(request)
    return {'authorization': request.headers['Authorization'],
            'content_sha256': request.headers['X-Amz-Content-SHA256'],
            'canonical_request': signed['canonical_request']}

print(json.dumps([sign(spec) for spec in json.load(open(sys.argv[1]))]))
)";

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

}  // namespace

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

std::string v4a_string_to_sign(const ReceivedRequest& request,
                               const std::vector<std::string>& signed_headers,
                               std::string_view amz_date, std::string_view service) {
  std::multimap<std::string, std::string> query;
  for (std::size_t at = 0; !request.query.empty() && at <= request.query.size();) {
    const auto end = std::min(request.query.find('&', at), request.query.size());
    const auto pair = std::string_view(request.query).substr(at, end - at);
    const auto eq = pair.find('=');
    query.emplace(std::string(pair.substr(0, eq)),
                  eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
    at = end + 1;
  }
  std::string canonical = request.method + "\n" + request.path + "\n";
  for (auto it = query.begin(); it != query.end(); ++it) {
    canonical += (it == query.begin() ? "" : "&") + it->first + "=" + it->second;
  }
  canonical += "\n";
  std::string names;
  for (const auto& name : signed_headers) {
    std::string value;
    for (const auto& [header, header_value] : request.headers) {
      if (header == name) value = header_value;
    }
    canonical += name + ":" + value + "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  canonical += "\n" + names + "\n" + request.payload_sha256_hex;
  const std::string scope =
      std::string(amz_date.substr(0, 8)) + "/" + std::string(service) + "/aws4_request";
  return "AWS4-ECDSA-P256-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
         kestro::aws::hex_encode(kestro::aws::sha256(canonical));
}

std::optional<std::string> botocore_python() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    const std::string probe =
        std::string(python) + " -c 'import botocore.auth, botocore.awsrequest' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return std::string(python);
  }
  return std::nullopt;
}

namespace {

nlohmann::json spec_of(const BotocoreInput& input) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : input.headers) headers.push_back({name, value});
  return {{"method", input.method},
          {"url", input.url},
          {"headers", headers},
          {"body_file", input.body_file},
          {"time", input.amz_date},
          {"access_key", input.access_key},
          {"secret_key", input.secret_key},
          {"token", input.session_token},
          {"service", input.service},
          {"region", input.region}};
}

// Runs `script` over `spec`; what it printed.
std::string run_botocore(std::string_view script, const std::string& python,
                         const nlohmann::json& spec) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kestro-botocore-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "cannot make a temporary directory";
  const std::filesystem::path dir = pattern;
  const auto spec_file = dir / "spec.json";
  const auto script_file = dir / "sign.py";
  std::ofstream(script_file) << script;
  std::ofstream(spec_file) << spec.dump();
  const std::string out =
      run_command(python + " " + script_file.string() + " " + spec_file.string() + " 2>&1");
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace

std::string botocore_authorization(const std::string& python, const BotocoreInput& input) {
  return run_botocore(kBotocoreScript, python, spec_of(input));
}

std::vector<BotocoreS3Signing> botocore_s3_signings(const std::string& python,
                                                    const std::vector<BotocoreInput>& inputs) {
  nlohmann::json specs = nlohmann::json::array();
  for (const auto& input : inputs) specs.push_back(spec_of(input));
  const std::string printed = run_botocore(kBotocoreS3Script, python, specs);
  const auto json = nlohmann::json::parse(printed, nullptr, false);
  std::vector<BotocoreS3Signing> out(inputs.size());
  if (!json.is_array() || json.size() != inputs.size()) {
    for (auto& signing : out) {
      signing.failure = printed.empty() ? std::string("botocore printed nothing") : printed;
    }
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].authorization = json[i].at("authorization").get<std::string>();
    out[i].content_sha256 = json[i].at("content_sha256").get<std::string>();
    out[i].canonical_request = json[i].at("canonical_request").get<std::string>();
  }
  return out;
}

BotocoreS3Signing botocore_s3_signing(const std::string& python, const BotocoreInput& input) {
  return botocore_s3_signings(python, {input}).front();
}

}  // namespace kestro::testing::aws
