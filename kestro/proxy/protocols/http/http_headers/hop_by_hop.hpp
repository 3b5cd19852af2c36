#pragma once

// Fields that belong to one hop and so never leave the engine toward the server workload.

#include <boost/beast/http/fields.hpp>

namespace kestro::proxy::protocols::http::http_headers {

// Removes from `fields` what a request must not carry past this proxy: "Proxy-Authorization"
// (the client's credential for this proxy, not for the server workload), "Proxy-Connection",
// "Keep-Alive", and every field that a "Connection" field names (names and tokens compared
// without regard to ASCII case, over every "Connection" field and every element of their comma
// lists). "Connection" itself stays, and so do "Host", "Content-Length" and "Transfer-Encoding"
// even when named: the message is framed and addressed by them, and a client that could strip
// them would make the server workload read its body as a further request.
void remove_hop_by_hop_fields(boost::beast::http::fields& fields);

}  // namespace kestro::proxy::protocols::http::http_headers
