#pragma once

// Fields that belong to one hop and so never pass the engine, in either direction.

#include <boost/beast/http/field.hpp>
#include <boost/container/small_vector.hpp>
#include <string_view>

namespace kestro::proxy::protocols::http {
class MessageHead;
}  // namespace kestro::proxy::protocols::http

namespace kestro::proxy::protocols::http::http_headers {

// The fields that belong to one hop whatever Connection says: Connection itself, Keep-Alive,
// Proxy-Authorization, Proxy-Connection, TE and Upgrade.
inline bool is_hop_by_hop_field(boost::beast::http::field id) {
  switch (id) {
    case boost::beast::http::field::connection:
    case boost::beast::http::field::keep_alive:
    case boost::beast::http::field::proxy_authorization:
    case boost::beast::http::field::proxy_connection:
    case boost::beast::http::field::te:
    case boost::beast::http::field::upgrade:
      return true;
    default:
      return false;
  }
}

// Removes from `head` what must not pass this proxy: every field that a "Connection" field
// names (names and tokens compared without regard to ASCII case, over every "Connection" field
// and every element of their comma lists), the "Connection" fields themselves (the engine writes
// its own), "Keep-Alive", "Proxy-Connection", "TE", "Upgrade" (the engine switches no protocol on
// a forwarded request) and "Proxy-Authorization" (the client's credential for this proxy, not for
// the server workload). "Host", "Content-Length" and "Transfer-Encoding" stay even when named:
// the message is framed and addressed by them, and a peer that could strip them would make the
// next hop read a body as a further message. A head the reader made and nothing changed costs
// nothing: the reader left the hop's fields out as it read them.
void remove_hop_by_hop_fields(MessageHead& head);

// Whether a field named by a "Connection" field stays: "Connection", "Host", "Content-Length" and
// "Transfer-Encoding" do, as above.
bool is_kept_when_named(std::string_view name);
// Appends to `named` the field names that a "Connection" field's `value` lists, as written and
// without the optional whitespace around them, but for those that stay when named (see
// is_kept_when_named). The one reading of such a list, for the head readers and the walk above.
void add_connection_names(std::string_view value,
                          boost::container::small_vector<std::string_view, 8>& named);
// `text` without the optional whitespace (spaces and tabs) around it.
std::string_view without_optional_whitespace(std::string_view text);

}  // namespace kestro::proxy::protocols::http::http_headers
