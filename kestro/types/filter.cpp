#include "kestro/types/filter.hpp"

#include "fmt/format.h"
#include "kestro/json/content_reader.hpp"
#include "kestro/json/reader.hpp"
#include "kestro/json/typed.hpp"

namespace kestro::types {

core::Result<InjectAction> parse_inject_action(std::string_view text) {
  if (text == "replace") {
    return InjectAction::kReplace;
  }
  if (text == "delete") {
    return InjectAction::kDelete;
  }
  return core::fail(fmt::format("Invalid inject action: '{}'", text));
}

std::string_view inject_action_text(InjectAction action) {
  return action == InjectAction::kReplace ? "replace" : "delete";
}

namespace {

core::Result<std::pair<std::string, std::string>> name_value_filter(StringMap map,
                                                                    std::string_view kind,
                                                                    InjectAction& action) {
  if (map.size() != 2) {
    return core::fail(
        fmt::format("Filter has the wrong number of fields, expected 2, found {}", map.size()));
  }
  const auto it = map.find("action");
  if (it == map.end()) {
    return core::fail(fmt::format("{} is missing 'action' field", kind));
  }
  auto parsed = parse_inject_action(it->second);
  if (!parsed) {
    return core::unexpected(std::move(parsed).error());
  }
  action = *parsed;
  map.erase(it);
  auto node = map.extract(map.begin());
  return std::pair<std::string, std::string>(std::move(node.key()), std::move(node.mapped()));
}

}  // namespace

core::Result<HeaderFilter> header_filter_from_map(StringMap map) {
  HeaderFilter out;
  auto pair = name_value_filter(std::move(map), "HeaderFilter", out.action);
  if (!pair) {
    return core::unexpected(std::move(pair).error());
  }
  out.field_name = std::move(pair->first);
  out.field_value = std::move(pair->second);
  return out;
}

core::Result<QueryParamFilter> query_param_filter_from_map(StringMap map) {
  QueryParamFilter out;
  auto pair = name_value_filter(std::move(map), "QueryParamFilter", out.action);
  if (!pair) {
    return core::unexpected(std::move(pair).error());
  }
  out.param_name = std::move(pair->first);
  out.param_value = std::move(pair->second);
  return out;
}

core::Result<BodyFilter> body_filter_from_map(StringMap map) {
  if (map.size() < 2 || map.size() > 3) {
    return core::fail(
        fmt::format("Filter has the wrong number of fields, expected 2-3, found {}", map.size()));
  }
  BodyFilter out;
  const auto action = map.find("action");
  if (action == map.end()) {
    return core::fail("BodyFilter is missing 'action' field");
  }
  auto parsed = parse_inject_action(action->second);
  if (!parsed) {
    return core::unexpected(std::move(parsed).error());
  }
  out.action = *parsed;
  const auto path = map.find("path");
  if (path == map.end()) {
    return core::fail("BodyFilter is missing 'path' field");
  }
  out.path = std::move(path->second);
  if (out.action == InjectAction::kReplace) {
    const auto value = map.find("value");
    if (value == map.end()) {
      return core::fail("BodyFilter is missing 'value' field");
    }
    out.value = std::move(value->second);
  }
  return out;
}

StringMap header_filter_to_map(const HeaderFilter& filter) {
  return {{filter.field_name, filter.field_value},
          {"action", std::string(inject_action_text(filter.action))}};
}

StringMap query_param_filter_to_map(const QueryParamFilter& filter) {
  return {{filter.param_name, filter.param_value},
          {"action", std::string(inject_action_text(filter.action))}};
}

StringMap body_filter_to_map(const BodyFilter& filter) {
  StringMap out{{"action", std::string(inject_action_text(filter.action))}, {"path", filter.path}};
  if (filter.value) {
    out.emplace("value", *filter.value);
  }
  return out;
}

const RE2& variable_regex() {
  // The longest run of word characters after "$" is what "\$(\w\w*?)\b" finds with Unicode word
  // characters and boundaries.
  static const RE2 regex(std::string(R"(\$()") + std::string(kWordCharacterClass) + "+)");
  return regex;
}

std::optional<std::string> find_variable_reference(std::string_view text) {
  std::string name;
  if (!RE2::PartialMatch(text, variable_regex(), &name)) {
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> filter_value_variable(const HeaderFilter& filter) {
  return find_variable_reference(filter.field_value);
}

std::optional<std::string> filter_value_variable(const QueryParamFilter& filter) {
  return find_variable_reference(filter.param_value);
}

std::optional<std::string> body_filter_variable(const BodyFilter& filter) {
  if (!filter.value) {
    return std::nullopt;
  }
  return find_variable_reference(*filter.value);
}

std::optional<FilterWithVariable> filter_variable_kind(HeaderFilter& filter) {
  if (!filter_value_variable(filter)) {
    return std::nullopt;
  }
  return FilterWithVariable(&filter);
}

std::optional<FilterWithVariable> filter_variable_kind(QueryParamFilter& filter) {
  if (!filter_value_variable(filter)) {
    return std::nullopt;
  }
  return FilterWithVariable(&filter);
}

std::optional<FilterWithVariable> filter_variable_kind(BodyFilter& filter) {
  if (!body_filter_variable(filter)) {
    return std::nullopt;
  }
  return FilterWithVariable(&filter);
}

namespace {

std::string* filter_value(const FilterWithVariable& filter) {
  struct Value {
    std::string* operator()(HeaderFilter* f) const { return &f->field_value; }
    std::string* operator()(QueryParamFilter* f) const { return &f->param_value; }
    std::string* operator()(BodyFilter* f) const { return f->value ? &*f->value : nullptr; }
  };
  return std::visit(Value{}, filter);
}

}  // namespace

std::string filter_variable(const FilterWithVariable& filter) {
  const std::string* value = filter_value(filter);
  if (value == nullptr) {
    return {};
  }
  return find_variable_reference(*value).value_or(std::string());
}

void substitute_filter_variable(const FilterWithVariable& filter, std::string_view replacement) {
  std::string* value = filter_value(filter);
  if (value == nullptr) {
    return;
  }
  // The credential is inserted as it is: handing it to the regex engine as a replacement
  // template would turn "$$" into "$" and "$1" into the variable name.
  std::string out;
  re2::StringPiece rest(*value);
  re2::StringPiece match;
  while (RE2::PartialMatch(rest, variable_regex(), &match)) {
    const auto start = static_cast<std::size_t>(match.data() - rest.data());
    // `match` is group 1 (the name); the reference starts at the "$" before it.
    out.append(rest.data(), start - 1);
    out.append(replacement);
    rest.remove_prefix(start + match.size());
  }
  out.append(rest.data(), rest.size());
  *value = std::move(out);
}

bool is_cusp_function_variable(std::string_view name) { return name.starts_with("PROXY_"); }

std::optional<std::vector<BodyFilter>> body_filters_for_path(
    const AgentProxyDirectiveFiltersInjectHTTP& section, std::string_view request_path) {
  const auto type = section.match_filter.find("type");
  const auto value = section.match_filter.find("value");
  if (type != section.match_filter.end() && value != section.match_filter.end() &&
      type->second == "path" && value->second != request_path) {
    return std::nullopt;
  }
  if (section.body_filters.empty()) {
    return std::nullopt;
  }
  return section.body_filters;
}

std::string json_pointer_from_path(std::string_view parent_path) {
  if (parent_path.empty()) {
    return {};
  }
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = parent_path.find('.', start);
    out += '/';
    out += parent_path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return out;
}

namespace {

// RFC 6901 lookup: "~1" stands for "/", then "~0" for "~"; arrays take a decimal index without
// sign or leading zeros.
nlohmann::json* json_pointer_lookup(nlohmann::json& root, std::string_view pointer) {
  if (pointer.empty()) {
    return &root;
  }
  if (pointer.front() != '/') {
    return nullptr;
  }
  nlohmann::json* current = &root;
  std::size_t start = 1;
  for (;;) {
    const auto slash = pointer.find('/', start);
    std::string token(
        pointer.substr(start, slash == std::string_view::npos ? slash : slash - start));
    for (std::size_t p = 0; (p = token.find("~1", p)) != std::string::npos;) {
      token.replace(p, 2, "/"), p += 1;
    }
    for (std::size_t p = 0; (p = token.find("~0", p)) != std::string::npos;) {
      token.replace(p, 2, "~"), p += 1;
    }
    if (current->is_object()) {
      const auto it = current->find(token);
      if (it == current->end()) {
        return nullptr;
      }
      current = &*it;
    } else if (current->is_array()) {
      if (token.empty() || token.front() == '+' || (token.front() == '0' && token.size() != 1) ||
          token.find_first_not_of("0123456789") != std::string::npos || token.size() > 19) {
        return nullptr;
      }
      const auto index = std::stoull(token);
      if (index >= current->size()) {
        return nullptr;
      }
      current = &(*current)[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) {
      return current;
    }
    start = slash + 1;
  }
}

}  // namespace

core::Result<void> apply_body_filter(const BodyFilter& filter, nlohmann::json& body) {
  if (filter.action == InjectAction::kReplace && !filter.value) {
    return core::fail("Body filter is missing its value field");
  }
  const auto dot = filter.path.rfind('.');
  const std::string_view parent =
      dot == std::string::npos ? std::string_view() : std::string_view(filter.path).substr(0, dot);
  const std::string member = dot == std::string::npos ? filter.path : filter.path.substr(dot + 1);
  nlohmann::json* target = json_pointer_lookup(body, json_pointer_from_path(parent));
  if (target == nullptr || !target->is_object()) {
    return {};
  }
  if (filter.action == InjectAction::kDelete) {
    target->erase(member);
  } else {
    (*target)[member] = *filter.value;
  }
  return {};
}

// ---- JSON forms ----

namespace {

constexpr json::Field kInjectHttpFields[] = {
    {"headers", json::Presence::kDefault},      {"queryParameters", json::Presence::kDefault},
    {"contentType", json::Presence::kOptional}, {"body", json::Presence::kDefault},
    {"match", json::Presence::kDefault},        {"signature", json::Presence::kOptional}};
constexpr json::RecordSpec kInjectHttpSpec{
    "struct AgentProxyDirectiveFiltersInjectHTTP",
    "struct AgentProxyDirectiveFiltersInjectHTTP with 6 elements", kInjectHttpFields};

template <class Source>
json::Result<StringMap> read_text_map(Source& src) {
  StringMap map;
  auto r = src.read_string_map("a map", [&](std::string key, std::string value) {
    map.insert_or_assign(std::move(key), std::move(value));
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return map;
}

// A filter object read as a text map and built by `build`; a build failure is a data error.
template <class Source, class Build>
auto read_filter(Source& src, Build&& build)
    -> json::Result<typename std::invoke_result_t<Build, StringMap>::value_type> {
  auto map = read_text_map(src);
  if (!map) {
    return core::unexpected(std::move(map).error());
  }
  auto filter = build(std::move(*map));
  if (!filter) {
    return core::unexpected(src.error(filter.error().message()));
  }
  return std::move(*filter);
}

}  // namespace

template <class Source>
json::Result<AgentProxyDirectiveFiltersInjectHTTP> read_inject_http(Source& src) {
  AgentProxyDirectiveFiltersInjectHTTP out;
  auto r = src.read_record(kInjectHttpSpec, [&](std::size_t field) -> json::Result<void> {
    switch (field) {
      case 0:
        KESTRO_JSON_SET(out.header_filters, json::read_list(src, [&] {
                          return read_filter(src, header_filter_from_map);
                        }));
        return {};
      case 1:
        KESTRO_JSON_SET(out.query_param_filters, json::read_list(src, [&] {
                          return read_filter(src, query_param_filter_from_map);
                        }));
        return {};
      case 2:
        KESTRO_JSON_SET(out.content_type, json::read_optional_string(src));
        return {};
      case 3:
        KESTRO_JSON_SET(out.body_filters, json::read_list(src, [&] {
                          return read_filter(src, body_filter_from_map);
                        }));
        return {};
      case 4:
        KESTRO_JSON_SET(out.match_filter, read_text_map(src));
        return {};
      default:
        KESTRO_JSON_SET(out.signature,
                        json::read_optional(src, [&] { return read_signature_kind(src); }));
        return {};
    }
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

template json::Result<AgentProxyDirectiveFiltersInjectHTTP> read_inject_http(json::Reader&);
template json::Result<AgentProxyDirectiveFiltersInjectHTTP> read_inject_http(json::ContentReader&);

}  // namespace kestro::types
