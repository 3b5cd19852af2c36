// AWS's public signing test suite: every case of v4 and v4a, in header and query form.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kestro/aws/canonical.hpp"
#include "kestro/aws/crypto.hpp"
#include "kestro/aws/sigv4.hpp"
#include "kestro/testing/aws/signature_check.hpp"

namespace kestro::aws {
namespace {

namespace fs = std::filesystem;

const fs::path kSuite = KESTRO_AWS_SIGNING_TEST_SUITE;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string read_expected(const fs::path& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text.has_value()) << "missing " << path;
  std::string value = text.value_or("");
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
    value.pop_back();
  }
  return value;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

// A request of the suite: "METHOD target HTTP/1.1", headers (a line starting with white space
// continues the previous value), an empty line, the body. The target may hold raw spaces.
struct SuiteRequest {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;
};

SuiteRequest parse_request(const std::string& text) {
  SuiteRequest request;
  std::string head = text;
  if (auto blank = text.find("\n\n"); blank != std::string::npos) {
    head = text.substr(0, blank);
    request.body = text.substr(blank + 2);
  }
  const auto lines = lines_of(head);
  const std::string& first = lines.at(0);
  const auto first_space = first.find(' ');
  const auto last_space = first.rfind(' ');
  request.method = first.substr(0, first_space);
  request.target = first.substr(first_space + 1, last_space - first_space - 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) {
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      request.headers.back().value += " " + line;
      continue;
    }
    const auto colon = line.find(':');
    request.headers.push_back({line.substr(0, colon), line.substr(colon + 1)});
  }
  return request;
}

std::map<std::string, std::string> lowered(const std::vector<Header>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& header : headers) {
    std::string name = header.name;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out[name] = canonical_header_value(header.value);
  }
  return out;
}

std::chrono::system_clock::time_point parse_timestamp(const std::string& text) {
  std::tm parts{};
  std::istringstream in(text);
  in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

using kestro::testing::aws::unhex;

// Verifies a hex DER ECDSA P-256/SHA-256 signature of `message` with an uncompressed public point.
bool ecdsa_verify(std::string_view public_point, std::string_view message,
                  std::string_view signature_hex) {
  std::array<std::uint8_t, 65> point{};
  if (public_point.size() != point.size()) return false;
  std::copy(public_point.begin(), public_point.end(), point.begin());
  return kestro::testing::aws::ecdsa_verify(point, message, signature_hex);
}

struct SuiteCase {
  std::string version;  // "v4" or "v4a"
  std::string name;
  SignatureLocation location;
};

void PrintTo(const SuiteCase& c, std::ostream* out) {
  *out << c.version << "/" << c.name
       << (c.location == SignatureLocation::Headers ? " (header)" : " (query)");
}

std::vector<SuiteCase> cases_of(const std::string& version) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kSuite / version, error)) {
    if (entry.is_directory()) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<SuiteCase> cases;
  for (const auto& name : names) {
    cases.push_back({version, name, SignatureLocation::Headers});
    cases.push_back({version, name, SignatureLocation::QueryParams});
  }
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<SuiteCase>& info) {
  std::string name =
      info.param.name + (info.param.location == SignatureLocation::Headers ? "_header" : "_query");
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class SigningSuite : public ::testing::TestWithParam<SuiteCase> {
 protected:
  fs::path dir() const { return kSuite / GetParam().version / GetParam().name; }
  std::string prefix() const {
    return GetParam().location == SignatureLocation::Headers ? "header-" : "query-";
  }
  fs::path expected(const std::string& file) const { return dir() / (prefix() + file); }

  SigningParams params_from_context() const {
    const auto context = nlohmann::json::parse(read_file(dir() / "context.json").value());
    SigningParams params;
    params.version = GetParam().version == "v4" ? SignatureVersion::V4 : SignatureVersion::V4a;
    const auto& credentials = context.at("credentials");
    params.credentials.access_key_id = credentials.at("access_key_id").get<std::string>();
    params.credentials.secret_access_key =
        Secret(credentials.at("secret_access_key").get<std::string>());
    if (credentials.contains("token")) {
      params.credentials.session_token = Secret(credentials.at("token").get<std::string>());
    }
    params.region = context.at("region").get<std::string>();
    params.service_name = context.at("service").get<std::string>();
    params.time = parse_timestamp(context.at("timestamp").get<std::string>());
    auto& settings = params.settings;
    settings.signature_location = GetParam().location;
    settings.uri_path_normalization = context.at("normalize").get<bool>()
                                          ? UriPathNormalization::Enabled
                                          : UriPathNormalization::Disabled;
    if (context.value("sign_body", false)) {
      settings.payload_checksum_kind = PayloadChecksumKind::XAmzSha256;
    }
    if (context.value("omit_session_token", false)) {
      settings.session_token_mode = SessionTokenMode::Exclude;
    }
    settings.expires_in = std::chrono::seconds(context.at("expiration_in_seconds").get<int>());
    return params;
  }

  SuiteRequest request() const { return parse_request(read_file(dir() / "request.txt").value()); }

  core::Result<SigningOutput> sign(const SuiteRequest& request, const SigningParams& params) {
    return sign_request({request.method, request.target, request.headers, request.body}, params);
  }

  // What signing added to the request: the new first line's target (query form) or the headers
  // of the signed request that the original lacks (header form).
  void check_signed_request(const SuiteRequest& original, const SigningOutput& output,
                            bool compare_signature) {
    const auto signed_request = parse_request(read_file(expected("signed-request.txt")).value());
    if (GetParam().location == SignatureLocation::QueryParams) {
      auto ours = append_query_params(original.target, output.instructions.params);
      auto theirs = signed_request.target;
      if (!compare_signature) {
        // Version 4a signatures are randomised; compare what precedes the signature.
        ours = ours.substr(0, ours.find("&X-Amz-Signature="));
        theirs = theirs.substr(0, theirs.find("&X-Amz-Signature="));
      }
      EXPECT_EQ(ours, theirs);
      return;
    }
    auto added = lowered(signed_request.headers);
    for (const auto& [name, value] : lowered(original.headers)) {
      added.erase(name);
    }
    auto ours = lowered(output.instructions.headers);
    if (!compare_signature) {
      auto strip = [](std::string& value) { value = value.substr(0, value.find("Signature=")); };
      strip(added["authorization"]);
      strip(ours["authorization"]);
    }
    EXPECT_EQ(ours, added);
  }
};

TEST(SigningSuiteLayout, HoldsEveryCase) {
  ASSERT_TRUE(fs::is_directory(kSuite)) << kSuite;
  EXPECT_EQ(cases_of("v4").size(), 2u * 38);
  EXPECT_EQ(cases_of("v4a").size(), 2u * 40);
}

using SigV4Suite = SigningSuite;

TEST_P(SigV4Suite, MatchesCanonicalRequestStringToSignSignatureAndSignedRequest) {
  const auto params = params_from_context();
  const auto original = request();
  const auto output = sign(original, params);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(output->canonical_request.expose(), read_expected(expected("canonical-request.txt")));
  EXPECT_EQ(output->string_to_sign, read_expected(expected("string-to-sign.txt")));
  EXPECT_EQ(output->signature.expose(), read_expected(expected("signature.txt")));
  check_signed_request(original, *output, true);
}

INSTANTIATE_TEST_SUITE_P(Suite, SigV4Suite, ::testing::ValuesIn(cases_of("v4")), case_name);

using SigV4aSuite = SigningSuite;

TEST_P(SigV4aSuite, MatchesCanonicalFormsAndSignaturesVerifyWithThePublicKey) {
  const auto params = params_from_context();
  const auto original = request();
  const auto key = derive_sigv4a_key(params.credentials);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  const std::string our_point(reinterpret_cast<const char*>(key->public_key().data()),
                              key->public_key().size());
  const auto output = sign(original, params);
  ASSERT_TRUE(output.has_value()) << output.error().message();

  const auto public_key_text = read_file(dir() / "public-key.json");
  if (!public_key_text) {
    // get-vanilla-query-order-key and get-vanilla-query-order-value ship only a context and a
    // request: there is no expected canonical request, string to sign, signature or public key
    // to compare with. What the case is about (parameters with one name sorted by value) is
    // checked on the canonical query instead, and our signature with our derived key, whose
    // equality with the suite's key the other cases prove.
    const std::map<std::string, std::string> sorted_query = {
        {"get-vanilla-query-order-key", "Param1=Value1&Param1=value2"},
        {"get-vanilla-query-order-value", "Param1=value1&Param1=value2"}};
    ASSERT_TRUE(sorted_query.contains(GetParam().name)) << "unexpected incomplete case";
    EXPECT_EQ(lines_of(output->canonical_request.expose()).at(2).substr(0, 27),
              sorted_query.at(GetParam().name));
    EXPECT_TRUE(ecdsa_verify(our_point, output->string_to_sign, output->signature.expose()));
    return;
  }

  const auto public_key = nlohmann::json::parse(*public_key_text);
  const std::string point = "\x04" + unhex(public_key.at("X").get<std::string>()) +
                            unhex(public_key.at("Y").get<std::string>());
  EXPECT_EQ(hex_encode(key->public_key()),
            hex_encode(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(point.data()), point.size())));

  const std::string string_to_sign = read_expected(expected("string-to-sign.txt"));
  EXPECT_EQ(output->canonical_request.expose(), read_expected(expected("canonical-request.txt")));
  EXPECT_EQ(output->string_to_sign, string_to_sign);
  EXPECT_TRUE(ecdsa_verify(point, output->string_to_sign, output->signature.expose()));
  EXPECT_TRUE(ecdsa_verify(point, string_to_sign, read_expected(expected("signature.txt"))));

  // The suite's own signed request carries another (randomised) signature of the same text.
  const auto signed_request = read_expected(expected("signed-request.txt"));
  const auto at = signed_request.find(
      GetParam().location == SignatureLocation::Headers ? "Signature=" : "X-Amz-Signature=");
  ASSERT_NE(at, std::string::npos);
  const auto start = signed_request.find('=', at) + 1;
  const auto end = signed_request.find_first_not_of("0123456789abcdef", start);
  EXPECT_TRUE(ecdsa_verify(point, string_to_sign, signed_request.substr(start, end - start)));
  check_signed_request(original, *output, false);
}

INSTANTIATE_TEST_SUITE_P(Suite, SigV4aSuite, ::testing::ValuesIn(cases_of("v4a")), case_name);

}  // namespace
}  // namespace kestro::aws
