#pragma once
// A message's head in the form it takes on the wire, written straight from Beast's header: the
// same bytes as Beast's serializer writes, without its buffer sequences.
#include <boost/beast/http/message.hpp>
#include <cstddef>

namespace kestro::proxy::protocols::http {

// The bytes `head` takes on the wire: its start line, its fields in order and the empty line
// after them.
template <bool isRequest>
std::size_t wire_head_size(const boost::beast::http::header<isRequest>& head);
// Writes `head` as it goes on the wire, wire_head_size(head) bytes from `out`, and returns their
// end. A request line without a target has no space for one; a response without a reason phrase
// gets that of its status code.
template <bool isRequest>
char* put_wire_head(const boost::beast::http::header<isRequest>& head, char* out);

}  // namespace kestro::proxy::protocols::http
