#pragma once
// How a response's framing and Connection fields are settled before it goes to the client
// workload: whether it carries a body, how that body is framed, and whether the connection stays.
#include <boost/beast/http/verb.hpp>
#include <cstdint>

#include "kestro/proxy/protocols/http/body.hpp"
#include "kestro/proxy/protocols/http/message_head.hpp"

namespace kestro::proxy::protocols::http {

// How a response goes to the client workload.
struct ResponseWriting {
  // False for a response to HEAD and for 1xx, 204 and 304: the head alone is written.
  bool has_body = true;
  // The connection may carry another request afterwards (the response says so).
  bool keep_alive = true;
  // The client speaks HTTP/1.1, so a body that would end with the connection can be chunked.
  // An HTTP/1.0 client never gets a chunked body: it has no way to read one.
  bool client_http11 = true;
  // Set once the first byte of the response has been written: until then a failure can still be
  // answered with a response of the engine's own.
  bool* started = nullptr;
};

// Whether a response with `status` to a request with `method` carries a body.
bool response_has_body(boost::beast::http::verb method, unsigned status);

// Settles the version, framing and Connection fields of `head` for a response written with `body`
// as `how` says (see write_response), and returns whether the connection may carry another
// request afterwards.
bool settle_response(MessageHead& head, const Body& body, const ResponseWriting& how);

// The body is announced with its length: a "chunked" coding goes.
void set_content_length(MessageHead& head, std::uint64_t length);

}  // namespace kestro::proxy::protocols::http
