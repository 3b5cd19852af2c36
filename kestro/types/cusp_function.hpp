#pragma once

// Cusp functions: work a directive hands to the proxy engine so that it obtains credentials
// itself. The one kind is the credential function: an HTTP request description and the queries
// that take credential values out of its response. (Building the request lives with the HTTP
// client.)

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestro/json/error.hpp"
#include "kestro/types/filter.hpp"
#include "kestro/types/http_data.hpp"
#include "nlohmann/json.hpp"

namespace kestro::json {
class Reader;
class ContentReader;
}  // namespace kestro::json

namespace kestro::types {

// The JSON body of a credential function's request; its one kind is a JSON value.
struct HttpBodyTemplate {
  nlohmann::json data;  // objects keep their members in byte order of the keys
  friend bool operator==(const HttpBodyTemplate&, const HttpBodyTemplate&) = default;
};

struct ResponseQuery {
  std::string field_template;
  HttpCollectRequest value_collect;
  HttpCollectRequest cache_with;
  friend bool operator==(const ResponseQuery&, const ResponseQuery&) = default;
};

struct HttpRequestFunctionParts {
  HttpMethod method = HttpMethod::kGet;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> path;
  bool tls = false;
  std::uint64_t timeout_connect = 0;  // seconds
  std::uint64_t timeout = 0;          // seconds
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::vector<StringMap>> query_params;
  HttpBodyTemplate template_;  // "template"
  std::optional<AgentProxyDirectiveFiltersInjectHTTP> http_inject_filters;
  friend bool operator==(const HttpRequestFunctionParts&,
                         const HttpRequestFunctionParts&) = default;
};

struct CredentialFunction {
  HttpRequestFunctionParts http_request_parts;  // "httpRequest"
  std::vector<ResponseQuery> response_query;    // "responseQuery"
  friend bool operator==(const CredentialFunction&, const CredentialFunction&) = default;
};

// Tagged by "type" ("credential"), with the content in "data".
using CuspFunction = std::variant<CredentialFunction>;

// "credential function to " + host + ":" + port.
std::string cusp_function_text(const CuspFunction& function);
std::string cusp_function_text(const CredentialFunction& function);

// ---- JSON forms ----

// Records read from the text or from buffered content (a credential function whose "data"
// came before its "type").
template <class Source>
json::Result<CredentialFunction> read_credential_function(Source& src);
template <class Source>
json::Result<HttpRequestFunctionParts> read_http_request_function_parts(Source& src);
template <class Source>
json::Result<ResponseQuery> read_response_query(Source& src);

// Internally tagged by "type" = "json"; from the text the tag must be a string, from buffered
// content the variant index 0 names it too.
json::Result<HttpBodyTemplate> read_http_body_template(json::Reader& src);
json::Result<HttpBodyTemplate> read_http_body_template(json::ContentReader& src);

// Adjacently tagged: "type" and "data" in either order, or the array [type, data].
json::Result<CuspFunction> read_cusp_function(json::Reader& src);

}  // namespace kestro::types
