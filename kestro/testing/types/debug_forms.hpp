#pragma once

// Test-only debug forms of the shared types, for failure output and the tests that show that
// they name every field and never print a credential. In the types' namespace, so that streaming
// a value finds them.

#include <fmt/format.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "kestro/json/error.hpp"
#include "kestro/types/config_effective.hpp"
#include "kestro/types/filter.hpp"
#include "kestro/types/http_data.hpp"
#include "kestro/types/resolvable.hpp"

namespace kestro::types {

namespace debug_forms_detail {

// NUL as \0.
inline std::string debug_quote(std::string_view text) {
  return json::quote_escaped(text, json::NulEscape::kZero);
}

inline std::string_view action_debug(InjectAction action) {
  return action == InjectAction::kReplace ? "Replace" : "Delete";
}

}  // namespace debug_forms_detail

// Names every field; the three key parts print in their redacting debug form.
inline std::string debug_string(const SignatureKind& signature) {
  using debug_forms_detail::debug_quote;
  const auto& aws = std::get<AwsSignature>(signature);
  return fmt::format(
      "Aws {{ version: {}, service_name: ServiceName({}), region: {}, access_key_id: {}, "
      "secret_access_key: {}, session_token: {} }}",
      display_text(aws.version), debug_quote(aws.service_name.name), debug_quote(aws.region),
      debug_string(aws.access_key_id), debug_string(aws.secret_access_key),
      debug_string(aws.session_token));
}

// Names the six fields; filter values (which hold credentials once substituted) are redacted.
inline std::string debug_string(const AgentProxyDirectiveFiltersInjectHTTP& section) {
  using debug_forms_detail::action_debug;
  std::string out = "AgentProxyDirectiveFiltersInjectHTTP { header_filters: [";
  for (std::size_t i = 0; i < section.header_filters.size(); ++i) {
    const auto& f = section.header_filters[i];
    out += fmt::format(
        "{}HeaderFilter {{ field_name: \"{}\", field_value: **REDACTED**, action: {} }}",
        i ? ", " : "", f.field_name, action_debug(f.action));
  }
  out += "], query_param_filters: [";
  for (std::size_t i = 0; i < section.query_param_filters.size(); ++i) {
    const auto& f = section.query_param_filters[i];
    out += fmt::format(
        "{}QueryParamFilter {{ param_name: \"{}\", param_value: **REDACTED**, action: {} }}",
        i ? ", " : "", f.param_name, action_debug(f.action));
  }
  out += fmt::format("], content_type: {}, body_filters: [",
                     section.content_type ? "Some(\"" + *section.content_type + "\")" : "None");
  for (std::size_t i = 0; i < section.body_filters.size(); ++i) {
    const auto& f = section.body_filters[i];
    out += fmt::format("{}BodyFilter {{ value: {}, action: {}, path: \"{}\" }}", i ? ", " : "",
                       f.value ? "Some(**REDACTED**)" : "None", action_debug(f.action), f.path);
  }
  out += "], match_filter: {";
  bool first = true;
  for (const auto& [k, v] : section.match_filter) {
    out += fmt::format("{}\"{}\": \"{}\"", first ? "" : ", ", k, v);
    first = false;
  }
  out += fmt::format("}}, signature: {} }}",
                     section.signature ? "Some(" + debug_string(*section.signature) + ")" : "None");
  return out;
}

// The configuration dump, streamed.
inline std::ostream& operator<<(std::ostream& out, const AgentProxyExternalArgs& args) {
  return out << to_string(args);
}

}  // namespace kestro::types
