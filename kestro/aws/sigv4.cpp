#include "kestro/aws/sigv4.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "kestro/aws/canonical.hpp"
#include "kestro/aws/crypto.hpp"

namespace kestro::aws {

namespace {

constexpr std::string_view kTerminator = "aws4_request";
constexpr std::string_view kContentSha256Header = "x-amz-content-sha256";

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_control(std::string_view text, bool allow_tab) {
  return std::any_of(text.begin(), text.end(), [allow_tab](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && !(allow_tab && c == '\t')) || c == 0x7f;
  });
}

std::string format_utc(std::chrono::system_clock::time_point time, const char* pattern) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &parts);
  return std::string(buffer, length);
}

std::span<const std::uint8_t> bytes_of(const Digest& digest) { return digest; }
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string sigv4_signature(const SigningParams& params, std::string_view date,
                            std::string_view string_to_sign) {
  std::string secret = "AWS4" + params.credentials.secret_access_key.expose();
  Digest key = hmac_sha256(bytes_of(secret), date);
  OPENSSL_cleanse(secret.data(), secret.size());
  key = hmac_sha256(bytes_of(key), params.region);
  key = hmac_sha256(bytes_of(key), params.service_name);
  key = hmac_sha256(bytes_of(key), kTerminator);
  const Digest signature = hmac_sha256(bytes_of(key), string_to_sign);
  OPENSSL_cleanse(key.data(), key.size());
  return hex_encode(signature);
}

bool is_default_port(std::string_view scheme, std::string_view port) {
  return (iequals(scheme, "http") && port == "80") || (iequals(scheme, "https") && port == "443");
}

core::Result<void> check_inputs(const SignableRequest& request, const SigningParams& params) {
  for (const auto& header : request.headers) {
    if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        })) {
      return core::fail("a header name is not a valid token");
    }
    if (has_control(header.value, true)) {
      return core::fail(fmt::format("the value of header \"{}\" holds a control character",
                                    to_lower(header.name)));
    }
  }
  if (has_control(params.credentials.access_key_id, false)) {
    return core::fail("the access key ID holds a control character");
  }
  if (params.credentials.session_token &&
      has_control(params.credentials.session_token->expose(), false)) {
    return core::fail("the session token holds a control character");
  }
  if (has_control(params.region, false)) {
    return core::fail("the region holds a control character");
  }
  if (has_control(params.service_name, false)) {
    return core::fail("the service name holds a control character");
  }
  if (request.method.empty() ||
      !std::all_of(request.method.begin(), request.method.end(),
                   [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
    return core::fail("the request method is not a valid token");
  }
  if (request.payload_sha256) {
    const std::string_view hash = *request.payload_sha256;
    if (hash.size() != 64 || !std::all_of(hash.begin(), hash.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
      return core::fail("the payload hash is not 64 lower-case hex digits");
    }
  }
  return {};
}

// The payload hash that the request states in "x-amz-content-sha256", as signed (white space
// trimmed); none when it has no such header. Two of them state nothing a service could check.
core::Result<std::optional<std::string>> declared_payload_hash(const std::vector<Header>& headers) {
  std::optional<std::string> declared;
  for (const auto& header : headers) {
    if (!iequals(header.name, kContentSha256Header)) continue;
    if (declared) {
      return core::fail("the request carries more than one x-amz-content-sha256 header");
    }
    declared = canonical_header_value(header.value);
  }
  return declared;
}

}  // namespace

SigningSettings signing_settings_for_service(std::string_view service_name) {
  SigningSettings settings;
  if (service_name == "s3") {
    // S3 takes the path as the request carries it, encoded once and not normalised ("a//b/../c"
    // names an object of its own), and wants every request to state its payload hash.
    settings.percent_encoding_mode = PercentEncodingMode::Single;
    settings.uri_path_normalization = UriPathNormalization::Disabled;
    settings.payload_checksum_kind = PayloadChecksumKind::XAmzSha256;
  }
  return settings;
}

std::string_view algorithm_name(SignatureVersion version) {
  return version == SignatureVersion::V4 ? "AWS4-HMAC-SHA256" : "AWS4-ECDSA-P256-SHA256";
}

bool is_sensitive_header(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "x-amz-security-token");
}

std::ostream& operator<<(std::ostream& out, const Header& header) {
  out << header.name << ": ";
  if (is_sensitive_header(header.name)) {
    return out << kRedacted;
  }
  return out << header.value;
}

std::ostream& operator<<(std::ostream& out, const QueryParam& param) {
  out << param.name << "=";
  if (iequals(param.name, "X-Amz-Signature") || iequals(param.name, "X-Amz-Security-Token")) {
    return out << kRedacted;
  }
  return out << param.value;
}

std::ostream& operator<<(std::ostream& out, const SigningInstructions& instructions) {
  out << "SigningInstructions { headers: [";
  for (std::size_t i = 0; i < instructions.headers.size(); ++i) {
    out << (i ? ", " : "") << instructions.headers[i];
  }
  out << "], params: [";
  for (std::size_t i = 0; i < instructions.params.size(); ++i) {
    out << (i ? ", " : "") << instructions.params[i];
  }
  return out << "] }";
}

std::ostream& operator<<(std::ostream& out, const SigningOutput& output) {
  return out << "SigningOutput { instructions: " << output.instructions
             << ", canonical_request: " << output.canonical_request << ", string_to_sign: \""
             << output.string_to_sign << "\", signature: " << output.signature << " }";
}

std::ostream& operator<<(std::ostream& out, const SigningParams& params) {
  return out << "SigningParams { version: "
             << (params.version == SignatureVersion::V4 ? "V4" : "V4a")
             << ", credentials: " << params.credentials << ", region: \"" << params.region
             << "\", service_name: \"" << params.service_name
             << "\", time: " << format_utc(params.time, "%Y-%m-%dT%H:%M:%SZ") << " }";
}

core::Result<SigningOutput> sign_request(const SignableRequest& request,
                                         const SigningParams& params) {
  KESTRO_RETURN_IF_ERROR(check_inputs(request, params));
  KESTRO_ASSIGN_OR_RETURN(const RequestTarget target, split_request_target(request.target));
  const SigningSettings& settings = params.settings;
  const bool in_headers = settings.signature_location == SignatureLocation::Headers;
  const bool v4a = params.version == SignatureVersion::V4a;
  const auto& token = params.credentials.session_token;
  const bool sign_token = token && settings.session_token_mode == SessionTokenMode::Include;

  const std::string amz_date = format_utc(params.time, "%Y%m%dT%H%M%SZ");
  const std::string date = amz_date.substr(0, 8);
  const std::string scope =
      v4a ? fmt::format("{}/{}/{}", date, params.service_name, kTerminator)
          : fmt::format("{}/{}/{}/{}", date, params.region, params.service_name, kTerminator);
  // A request that states its payload's hash (or that it is unsigned, or streamed in signed or
  // unsigned chunks) is signed over that statement, which the service checks the signature
  // against; its body is then not read.
  KESTRO_ASSIGN_OR_RETURN(const std::optional<std::string> declared_payload,
                          declared_payload_hash(request.headers));
  std::string payload_hash;
  if (declared_payload) {
    payload_hash = *declared_payload;
  } else if (request.payload_sha256) {
    payload_hash = *request.payload_sha256;
  } else {
    payload_hash = hex_encode(sha256(request.body));
  }
  const std::string_view algorithm = algorithm_name(params.version);

  // Canonical headers: lower-case names in byte order, the values of repeated headers joined
  // with "," in the order they came.
  std::map<std::string, std::string> headers;
  for (const auto& header : request.headers) {
    std::string name = to_lower(header.name);
    if (std::find(settings.excluded_headers.begin(), settings.excluded_headers.end(), name) !=
        settings.excluded_headers.end()) {
      continue;
    }
    const std::string value = canonical_header_value(header.value);
    auto [it, inserted] = headers.try_emplace(std::move(name), value);
    if (!inserted) {
      it->second.append(",").append(value);
    }
  }
  if (!headers.contains("host")) {
    if (target.host.empty()) {
      return core::fail("the request has no host");
    }
    std::string host(target.host);
    if (target.port && !is_default_port(target.scheme, *target.port)) {
      host.append(":").append(*target.port);
    }
    headers.emplace("host", std::move(host));
  }
  if (in_headers) {
    headers["x-amz-date"] = amz_date;
    // The request's own statement stays as it came.
    if (settings.payload_checksum_kind == PayloadChecksumKind::XAmzSha256 && !declared_payload) {
      headers["x-amz-content-sha256"] = payload_hash;
    }
    if (v4a) {
      headers["x-amz-region-set"] = params.region;
    }
    if (sign_token) {
      headers["x-amz-security-token"] = token->expose();
    }
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers.append(name).append(":").append(value).append("\n");
    if (!signed_headers.empty()) {
      signed_headers.push_back(';');
    }
    signed_headers.append(name);
  }

  // Canonical query: every parameter encoded, sorted by name and then value. A query-parameter
  // signature signs its own parameters (but never X-Amz-Signature) with the request's.
  auto query = canonical_query_params(target.query.value_or(""));
  const std::string credential = params.credentials.access_key_id + "/" + scope;
  std::vector<QueryParam> signature_params;
  if (!in_headers) {
    signature_params.push_back({"X-Amz-Algorithm", std::string(algorithm)});
    signature_params.push_back({"X-Amz-Credential", credential});
    signature_params.push_back({"X-Amz-Date", amz_date});
    signature_params.push_back({"X-Amz-SignedHeaders", signed_headers});
    if (settings.expires_in) {
      signature_params.push_back({"X-Amz-Expires", std::to_string(settings.expires_in->count())});
    }
    if (token) {
      signature_params.push_back({"X-Amz-Security-Token", token->expose()});
    }
    if (v4a) {
      signature_params.push_back({"X-Amz-Region-Set", params.region});
    }
    for (const auto& param : signature_params) {
      if (param.name == "X-Amz-Security-Token" && !sign_token) {
        continue;
      }
      query.emplace_back(param.name, uri_encode(param.value, false));
    }
  }
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) {
      canonical_query.push_back('&');
    }
    canonical_query.append(name).append("=").append(value);
  }

  std::string path = settings.uri_path_normalization == UriPathNormalization::Enabled
                         ? normalize_uri_path(target.path)
                         : (target.path.empty() ? std::string("/") : std::string(target.path));
  if (settings.percent_encoding_mode == PercentEncodingMode::Double) {
    path = uri_encode(path, true);
  }

  Secret canonical_request(fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, path,
                                       canonical_query, canonical_headers, signed_headers,
                                       payload_hash));
  std::string string_to_sign = fmt::format("{}\n{}\n{}\n{}", algorithm, amz_date, scope,
                                           hex_encode(sha256(canonical_request.expose())));

  std::string signature;
  if (v4a) {
    KESTRO_ASSIGN_OR_RETURN(const auto key, derive_sigv4a_key(params.credentials));
    KESTRO_ASSIGN_OR_RETURN(const std::string der, key.sign(string_to_sign));
    signature = hex_encode(bytes_of(der));
  } else {
    signature = sigv4_signature(params, date, string_to_sign);
  }

  SigningOutput output;
  auto& instructions = output.instructions;
  if (in_headers) {
    instructions.headers.push_back({"x-amz-date", amz_date});
    if (settings.payload_checksum_kind == PayloadChecksumKind::XAmzSha256 && !declared_payload) {
      instructions.headers.push_back({"x-amz-content-sha256", payload_hash});
    }
    if (v4a) {
      instructions.headers.push_back({"x-amz-region-set", params.region});
    }
    if (token) {
      instructions.headers.push_back({"x-amz-security-token", token->expose()});
    }
    instructions.headers.push_back(
        {"authorization", fmt::format("{} Credential={}, SignedHeaders={}, Signature={}", algorithm,
                                      credential, signed_headers, signature)});
  } else {
    instructions.params = std::move(signature_params);
    instructions.params.push_back({"X-Amz-Signature", signature});
  }
  output.canonical_request = std::move(canonical_request);
  output.string_to_sign = std::move(string_to_sign);
  output.signature = Secret(std::move(signature));
  return output;
}

std::string append_query_params(std::string_view target, const std::vector<QueryParam>& params) {
  std::string_view fragment;
  if (auto hash = target.find('#'); hash != std::string_view::npos) {
    fragment = target.substr(hash);
    target = target.substr(0, hash);
  }
  std::string out(target);
  for (const auto& param : params) {
    if (out.find('?') == std::string::npos) {
      out.push_back('?');
    } else if (out.back() != '?' && out.back() != '&') {
      out.push_back('&');
    }
    out.append(uri_encode(param.name, false)).append("=").append(uri_encode(param.value, false));
  }
  out.append(fragment);
  return out;
}

}  // namespace kestro::aws
