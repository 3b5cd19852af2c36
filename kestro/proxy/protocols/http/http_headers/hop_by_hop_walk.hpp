#pragma once
// The walk that removes a hop's fields (see remove_hop_by_hop_fields), for any fields whose calls
// are Beast's: the engine's own head, and Beast's fields in the reference the tests and fuzz
// targets hold the engine's head readers to. One rule for both.
#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/container/small_vector.hpp>
#include <iterator>
#include <string_view>

#include "kestro/proxy/protocols/http/http_headers/hop_by_hop.hpp"

namespace kestro::proxy::protocols::http::http_headers::detail {

// The same walk for Beast's fields and the engine's own head, whose calls are alike.
template <class Fields>
void remove_hop_by_hop_from(Fields& fields) {
  // One walk over the fields rather than a search of the index for each name: a usual head has a
  // few fields, and most have none of these.
  bool any = false;
  for (const auto& field : fields) {
    if (is_hop_by_hop_field(field.name())) {
      any = true;
      break;
    }
  }
  if (!any) return;
  // The names the "Connection" fields list. A long list is put in a case-blind order, so that each
  // field costs one search however long the lists are; a short one (the usual "close") is looked
  // through, lengths first. They are views into the "Connection" fields' values, so those fields
  // go last.
  boost::container::small_vector<std::string_view, 8> named;
  for (const auto& field : fields) {
    if (field.name() == boost::beast::http::field::connection)
      add_connection_names(field.value(), named);
  }
  constexpr std::size_t kLookedThrough = 4;
  const bool sorted = named.size() > kLookedThrough;
  if (sorted) std::sort(named.begin(), named.end(), boost::beast::iless{});
  const auto is_named = [&](std::string_view name) {
    if (sorted) return std::binary_search(named.begin(), named.end(), name, boost::beast::iless{});
    return std::any_of(named.begin(), named.end(),
                       [&](std::string_view token) { return boost::beast::iequals(name, token); });
  };
  // The "Connection" fields go by position once nothing reads `named` any more: erasing them by
  // name would search the case-blind index again.
  boost::container::small_vector<typename Fields::const_iterator, 2> connections;
  for (auto field = fields.begin(); field != fields.end();) {
    const auto id = field->name();
    if (id == boost::beast::http::field::connection) {
      connections.push_back(field++);
      continue;
    }
    const bool drop = is_hop_by_hop_field(id) ||
                      (!named.empty() && is_named(std::string_view(field->name_string())));
    field = drop ? fields.erase(field) : std::next(field);
  }
  for (const auto& field : connections) fields.erase(field);
}

}  // namespace kestro::proxy::protocols::http::http_headers::detail
