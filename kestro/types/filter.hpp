#pragma once

// The HTTP inject section of a directive: header, query-parameter and body filters whose values
// name credentials by "$" references, with the operations the engine performs on them.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/json/error.hpp"
#include "kestro/types/http_data.hpp"
#include "nlohmann/json.hpp"
#include "re2/re2.h"

namespace kestro::types {

enum class InjectAction { kReplace, kDelete };

// "replace" or "delete", exactly; else "Invalid inject action: '<text>'".
core::Result<InjectAction> parse_inject_action(std::string_view text);
std::string_view inject_action_text(InjectAction action);

struct HeaderFilter {
  std::string field_name;
  std::string field_value;
  InjectAction action = InjectAction::kReplace;
  friend bool operator==(const HeaderFilter&, const HeaderFilter&) = default;
};

struct QueryParamFilter {
  std::string param_name;
  std::string param_value;
  InjectAction action = InjectAction::kReplace;
  friend bool operator==(const QueryParamFilter&, const QueryParamFilter&) = default;
};

struct BodyFilter {
  std::optional<std::string> value;
  InjectAction action = InjectAction::kReplace;
  std::string path;  // dotted, as given
  friend bool operator==(const BodyFilter&, const BodyFilter&) = default;
};

struct AgentProxyDirectiveFiltersInjectHTTP {
  std::vector<HeaderFilter> header_filters;           // "headers"
  std::vector<QueryParamFilter> query_param_filters;  // "queryParameters"
  std::optional<std::string> content_type;            // "contentType"
  std::vector<BodyFilter> body_filters;               // "body"
  StringMap match_filter;                             // "match"
  std::optional<SignatureKind> signature;             // "signature"
  friend bool operator==(const AgentProxyDirectiveFiltersInjectHTTP&,
                         const AgentProxyDirectiveFiltersInjectHTTP&) = default;
};

// Builders from a filter's JSON object read as a text map.
core::Result<HeaderFilter> header_filter_from_map(StringMap map);
core::Result<QueryParamFilter> query_param_filter_from_map(StringMap map);
core::Result<BodyFilter> body_filter_from_map(StringMap map);
StringMap header_filter_to_map(const HeaderFilter& filter);
StringMap query_param_filter_to_map(const QueryParamFilter& filter);
StringMap body_filter_to_map(const BodyFilter& filter);

// "$" followed by the longest run of word characters; group 1 is the name. Compiled once.
const RE2& variable_regex();

// The name of the first reference in `text`, without "$".
std::optional<std::string> find_variable_reference(std::string_view text);
std::optional<std::string> filter_value_variable(const HeaderFilter& filter);
std::optional<std::string> filter_value_variable(const QueryParamFilter& filter);
std::optional<std::string> body_filter_variable(const BodyFilter& filter);

// A filter, inside its inject section, whose value holds a reference.
using FilterWithVariable = std::variant<HeaderFilter*, QueryParamFilter*, BodyFilter*>;

std::optional<FilterWithVariable> filter_variable_kind(HeaderFilter& filter);
std::optional<FilterWithVariable> filter_variable_kind(QueryParamFilter& filter);
std::optional<FilterWithVariable> filter_variable_kind(BodyFilter& filter);
// The name of the first reference in the referred filter's value.
std::string filter_variable(const FilterWithVariable& filter);
// Replaces every reference in the referred filter's value with `replacement`, inserted
// literally (a "$" in a credential stays a "$").
void substitute_filter_variable(const FilterWithVariable& filter, std::string_view replacement);

// True when the name begins with "PROXY_".
bool is_cusp_function_variable(std::string_view name);

// The body filters that apply to a request path: none when the match entry names another path or
// when there are no body filters.
std::optional<std::vector<BodyFilter>> body_filters_for_path(
    const AgentProxyDirectiveFiltersInjectHTTP& section, std::string_view request_path);

// "" for an empty path, else "/" + segments joined with "/" (segments are not escaped).
std::string json_pointer_from_path(std::string_view parent_path);

// Applies one body filter to a JSON body in place; a missing or non-object target is no failure.
core::Result<void> apply_body_filter(const BodyFilter& filter, nlohmann::json& body);

// ---- JSON forms ----

template <class Source>
json::Result<AgentProxyDirectiveFiltersInjectHTTP> read_inject_http(Source& src);

}  // namespace kestro::types
