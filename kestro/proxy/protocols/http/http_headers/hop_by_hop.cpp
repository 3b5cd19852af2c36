#include "kestro/proxy/protocols/http/http_headers/hop_by_hop.hpp"

#include <boost/beast/core/string.hpp>
#include <string_view>

#include "kestro/proxy/protocols/http/http_headers/hop_by_hop_walk.hpp"
#include "kestro/proxy/protocols/http/message_head.hpp"

namespace kestro::proxy::protocols::http::http_headers {
namespace {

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

void add_connection_names(std::string_view value,
                          boost::container::small_vector<std::string_view, 8>& named) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view token = without_optional_whitespace(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (token.empty() || is_kept_when_named(token)) continue;
    named.push_back(token);
  }
}

void remove_hop_by_hop_fields(MessageHead& head) {
  // A head the reader made had its hop's fields left out as they were read: only a head made in
  // place, or one whose changes added such a field, needs the walk.
  if (!head.may_hold_hop_by_hop()) return;
  detail::remove_hop_by_hop_from(head);
}

}  // namespace kestro::proxy::protocols::http::http_headers
