#pragma once

// Fields that belong to one hop and so never pass the engine, in either direction.

#include <boost/beast/http/fields.hpp>
#include <string_view>

namespace kestro::proxy::protocols::http {
class MessageHead;
}  // namespace kestro::proxy::protocols::http

namespace kestro::proxy::protocols::http::http_headers {

// Removes from `fields` what must not pass this proxy: every field that a "Connection" field
// names (names and tokens compared without regard to ASCII case, over every "Connection" field
// and every element of their comma lists), the "Connection" fields themselves (the engine writes
// its own), "Keep-Alive", "Proxy-Connection", "TE", "Upgrade" (the engine switches no protocol on
// a forwarded request) and "Proxy-Authorization" (the client's credential for this proxy, not for
// the server workload). "Host", "Content-Length" and "Transfer-Encoding" stay even when named:
// the message is framed and addressed by them, and a peer that could strip them would make the
// next hop read a body as a further message.
void remove_hop_by_hop_fields(boost::beast::http::fields& fields);
// The same for the engine's own head; a head the reader made and nothing changed costs nothing.
void remove_hop_by_hop_fields(MessageHead& head);

// Whether a field named by a "Connection" field stays: "Connection", "Host", "Content-Length" and
// "Transfer-Encoding" do, as above.
bool is_kept_when_named(std::string_view name);
// `text` without the optional whitespace (spaces and tabs) around it.
std::string_view without_optional_whitespace(std::string_view text);

}  // namespace kestro::proxy::protocols::http::http_headers
