#pragma once

// One walk over a message's header fields that the engine's header copies (request context,
// access events) share: names lower-cased, fields of one name together.

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::proxy::protocols::http::http_headers {

// Calls `visit(lower_name, value)` for every field of `fields`, grouped by name (ASCII case
// ignored) in the order of each name's first field, values of one name in the order received.
// `lower_name` is the name in ASCII lower case; it stays valid only during the call.
//
// Linear in the number of fields: Beast keeps the fields of one name next to each other in
// serialization order (a field whose name is already present is inserted after the last field
// of that name), so the grouping is the iteration order and only a change of name needs work.
template <class Visit>
void for_each_field_grouped(const boost::beast::http::fields& fields, Visit&& visit) {
  std::string lower;
  std::string_view current;
  bool first = true;
  for (const auto& field : fields) {
    const std::string_view name = field.name_string();
    if (first || !boost::beast::iequals(name, current)) {
      first = false;
      current = name;
      lower.assign(name);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    visit(std::string_view(lower), std::string_view(field.value()));
  }
}

// The value of the first field of `fields` that is the known field `id`, as Beast's find(id) gives
// it (Beast keeps the fields of one name together, in the order received); none without one. A
// head holds few fields: walking them costs less than Beast's search, which compares names
// case-blind at each step.
inline std::optional<std::string_view> first_field_value(const boost::beast::http::fields& fields,
                                                         boost::beast::http::field id) {
  for (const auto& field : fields) {
    if (field.name() == id) return std::string_view(field.value());
  }
  return std::nullopt;
}

}  // namespace kestro::proxy::protocols::http::http_headers
