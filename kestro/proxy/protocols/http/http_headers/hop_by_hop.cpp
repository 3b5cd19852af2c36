#include "kestro/proxy/protocols/http/http_headers/hop_by_hop.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <string_view>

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
  switch (beast_http::string_to_field(name)) {
    case beast_http::field::connection:
    case beast_http::field::host:
    case beast_http::field::content_length:
    case beast_http::field::transfer_encoding:
      return true;
    default:
      return false;
  }
}

void remove_hop_by_hop_fields(beast_http::fields& fields) {
  fields.erase(beast_http::field::proxy_authorization);
  fields.erase(beast_http::field::proxy_connection);
  fields.erase(beast_http::field::keep_alive);
  fields.erase(beast_http::field::te);
  fields.erase(beast_http::field::upgrade);
  // The "Connection" fields are erased only after the walk, so the tokens, views into their
  // values, stay valid while the fields they name go; each erase finds its fields through Beast's
  // index, so a long list costs no walk over the whole head per token. The fields of one name
  // stand together in Beast's order, so the walk ends at the first other name: an end taken from
  // equal_range would be the field after them, which an erase here may free.
  for (auto connection = fields.find(beast_http::field::connection);
       connection != fields.end() && connection->name() == beast_http::field::connection;
       ++connection) {
    std::string_view rest = connection->value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view token = without_optional_whitespace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (token.empty() || is_kept_when_named(token)) continue;
      fields.erase(token);
    }
  }
  fields.erase(beast_http::field::connection);
}

}  // namespace kestro::proxy::protocols::http::http_headers
