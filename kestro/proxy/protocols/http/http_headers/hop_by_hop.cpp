#include "kestro/proxy/protocols/http/http_headers/hop_by_hop.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/container/small_vector.hpp>
#include <iterator>
#include <string_view>

#include "kestro/proxy/protocols/http/head_fields.hpp"
#include "kestro/proxy/protocols/http/message_head.hpp"

namespace kestro::proxy::protocols::http::http_headers {
namespace {

namespace beast_http = boost::beast::http;

bool is_optional_whitespace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view without_optional_whitespace(std::string_view text) {
  while (!text.empty() && is_optional_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_optional_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

bool is_kept_when_named(std::string_view name) {
  // Compared as text, lengths first: a lookup of the name among all known fields costs more.
  return boost::beast::iequals(name, "connection") || boost::beast::iequals(name, "host") ||
         boost::beast::iequals(name, "content-length") ||
         boost::beast::iequals(name, "transfer-encoding");
}

namespace {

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
    if (field.name() != beast_http::field::connection) continue;
    std::string_view rest = field.value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view token = without_optional_whitespace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (token.empty() || is_kept_when_named(token)) continue;
      named.push_back(token);
    }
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
    if (id == beast_http::field::connection) {
      connections.push_back(field++);
      continue;
    }
    const bool drop = is_hop_by_hop_field(id) ||
                      (!named.empty() && is_named(std::string_view(field->name_string())));
    field = drop ? fields.erase(field) : std::next(field);
  }
  for (const auto& field : connections) fields.erase(field);
}

}  // namespace

void remove_hop_by_hop_fields(beast_http::fields& fields) { remove_hop_by_hop_from(fields); }

void remove_hop_by_hop_fields(MessageHead& head) {
  // A head the reader made had its hop's fields left out as they were read: only a head made in
  // place, or one whose changes added such a field, needs the walk.
  if (!head.may_hold_hop_by_hop()) return;
  remove_hop_by_hop_from(head);
}

}  // namespace kestro::proxy::protocols::http::http_headers
