#pragma once

// Values with which a directive names pieces of HTTP data (paths, collect requests, collected
// values), the method of a credential function's request, and how a request is signed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/json/error.hpp"
#include "kestro/json/schema.hpp"
#include "kestro/types/resolvable.hpp"
#include "nlohmann/json.hpp"

namespace kestro::types {

using StringMap = std::map<std::string, std::string>;

// A dotted path: non-empty segments without ".".
struct HttpPath {
  std::vector<std::string> segments;
  friend bool operator==(const HttpPath&, const HttpPath&) = default;
};

core::Result<HttpPath> parse_http_path(std::string_view text);
// The segments joined with "."; also the display form.
std::string http_path_to_string(const HttpPath& path);

enum class DataFormat { kText, kJson };
enum class HttpRequestType { kHeader, kBody };

// "text"/"json"; "header"/"body".
std::string_view display_text(DataFormat format);
std::string_view display_text(HttpRequestType type);
// The JSON texts: "text"/"json"; "http.header"/"http.body".
std::string_view json_text(DataFormat format);
std::string_view json_text(HttpRequestType type);

struct HttpCollectRequestUnchecked {
  HttpRequestType type = HttpRequestType::kHeader;
  DataFormat format = DataFormat::kText;
  HttpPath path;
  friend bool operator==(const HttpCollectRequestUnchecked&,
                         const HttpCollectRequestUnchecked&) = default;
};

struct HeaderAsText {
  std::string header_name;
  friend bool operator==(const HeaderAsText&, const HeaderAsText&) = default;
};
struct BodyAsJson {
  HttpPath path;
  friend bool operator==(const BodyAsJson&, const BodyAsJson&) = default;
};
using HttpCollectRequest = std::variant<HeaderAsText, BodyAsJson>;

core::Result<HttpCollectRequest> validate_http_collect_request(HttpCollectRequestUnchecked request);
HttpCollectRequestUnchecked http_collect_request_to_unchecked(HttpCollectRequest request);
// The multi-line structural text form ("HeaderAsText(\n    \"name\",\n)").
std::string http_collect_request_text(const HttpCollectRequest& request);

struct CollectedHttpData {
  HttpRequestType ty = HttpRequestType::kHeader;
  HttpPath path;
  std::optional<std::string> value;
  friend bool operator==(const CollectedHttpData&, const CollectedHttpData&) = default;
};

CollectedHttpData collected_http_data_new(HttpCollectRequest request,
                                          std::optional<std::string> value);
// {"path": ..., "type": "http.header"|"http.body", "value": text or null}.
nlohmann::json serialize_collected_http_data(const CollectedHttpData& data);

// The value at `path` as text: a string's content, null or absence as none, anything else as
// compact JSON with object keys in byte order. Arrays are never entered.
std::optional<std::string> extract_json_at_path(const nlohmann::json& value, const HttpPath& path);

// The single (name, value) entry of a header object.
core::Result<std::pair<std::string, std::string>> header_pair_from_map(StringMap map);

enum class HttpMethod { kGet, kHead, kPost, kPut, kDelete, kConnect, kOptions, kTrace, kPatch };
std::string_view http_method_text(HttpMethod method);

enum class AwsSignatureVersion { kV4, kV4a };
// "V4"/"V4a".
std::string_view display_text(AwsSignatureVersion version);

struct ServiceName {
  std::string name;
  friend bool operator==(const ServiceName&, const ServiceName&) = default;
};

struct AwsSignature {
  AwsSignatureVersion version = AwsSignatureVersion::kV4;
  ServiceName service_name;
  std::string region;
  Resolvable access_key_id = Resolvable::resolved("");
  Resolvable secret_access_key = Resolvable::resolved("");
  Resolvable session_token = Resolvable::resolved("");
  friend bool operator==(const AwsSignature&, const AwsSignature&) = default;
};

// How a request is signed; AWS Signature Version 4 or 4a is the one kind.
using SignatureKind = std::variant<AwsSignature>;

// The names (without "$") of the three key parts, when all three are still references.
core::Result<std::vector<std::string>> variables_to_resolve(const SignatureKind& signature);

// A fetched credential; the value is absent when the control plane had none.
struct NamedCredential {
  std::string name;
  std::optional<std::string> value;
};

// Replaces an unresolved value with the first credential of its name, which leaves the list
// (the last entry takes its place). Unchanged on failure.
core::Result<void> resolve_variable(Resolvable& value, std::vector<NamedCredential>& credentials);

// ---- JSON forms ----

inline constexpr std::string_view kDataFormatNames[] = {"text", "json"};
inline constexpr json::EnumSpec kDataFormatSpec{"enum DataFormat", kDataFormatNames};
inline constexpr std::string_view kHttpRequestTypeNames[] = {"http.header", "http.body"};
inline constexpr json::EnumSpec kHttpRequestTypeSpec{"enum HttpRequestType", kHttpRequestTypeNames};
inline constexpr std::string_view kHttpMethodNames[] = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
inline constexpr json::EnumSpec kHttpMethodSpec{"enum HttpMethod", kHttpMethodNames};
inline constexpr std::string_view kAwsSignatureVersionNames[] = {"4", "4a"};
inline constexpr json::EnumSpec kAwsSignatureVersionSpec{"enum AwsSignatureVersion",
                                                         kAwsSignatureVersionNames};
inline constexpr std::string_view kSignatureKindNames[] = {"aws"};
inline constexpr json::EnumSpec kSignatureKindSpec{"enum SignatureKind", kSignatureKindNames};

// Each reader works on json::Reader (text) and json::ContentReader (buffered content).
template <class Source>
json::Result<HttpPath> read_http_path(Source& src);
template <class Source>
json::Result<HttpCollectRequestUnchecked> read_http_collect_request_unchecked(Source& src);
// The unchecked request, validated at once (a validation failure is a data error).
template <class Source>
json::Result<HttpCollectRequest> read_http_collect_request(Source& src);
template <class Source>
json::Result<HttpMethod> read_http_method(Source& src);
template <class Source>
json::Result<SignatureKind> read_signature_kind(Source& src);
template <class Source>
json::Result<Resolvable> read_resolvable(Source& src);

}  // namespace kestro::types

namespace kestro::json {
struct Content;
}

namespace kestro::types {

// Reads the unchecked request from buffered content as a collect-list entry does: the
// enumerations there take a string or a one-member object with null, not an empty object.
json::Result<HttpCollectRequestUnchecked> read_http_collect_request_unchecked_buffered(
    const json::Content& content);

}  // namespace kestro::types
