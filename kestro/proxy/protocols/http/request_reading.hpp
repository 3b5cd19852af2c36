#pragma once
// Reading a served connection's requests: the reader that holds a request's head and body as
// they arrive, and the serving of one request from its first byte to its response's last.
// Internal to the serving.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestro/proxy/protocols/http/body_parser.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"
#include "kestro/proxy/protocols/http/request_head.hpp"
#include "kestro/proxy/protocols/http/served_connection.hpp"

namespace kestro::proxy::protocols::http {
namespace detail {

// A usual request head in one read.
inline constexpr std::size_t kHeadBufferSize = 4096;

// The reading side of a connection while a request is handled: the reading of the current
// request's head and body, and the bytes read ahead of them. It exists only from the moment the
// connection is readable until the request is done, unless pipelined bytes wait in the buffer.
struct RequestReader {
  boost::beast::flat_buffer buffer;
  RequestHeadReader head;
  // The current request's head bytes, copied out of `buffer` (which the body's reads reuse) so
  // that the forwarded head's views stay valid while the request lives. Its capacity is kept.
  std::string head_bytes;
  // The current request's body; none when it has none.
  std::optional<BodyParser> body;
  // The client asked to be told "100 Continue" before it sends the body, and has not been yet.
  // Kept here because the body's source may be gone by the time the response is written.
  bool continue_pending = false;
  // Forwarding left that answer to the server workload: reading the body only waits for it.
  bool continue_by_peer = false;
  // Reading the request's body failed: the connection cannot be trusted with another request,
  // and the body is not read again.
  bool broken = false;
  // Why, for the log; and whether the client broke the message (it then gets 400 when no
  // response has started) rather than the transport.
  std::string broken_text;
  bool broken_message = false;
  // Body bytes that a writer moved from the connection itself, past the parser.
  std::uint64_t taken_unframed = 0;

  // The request has no body, the parser is done with it, or it was moved past the parser to the
  // last byte.
  bool body_done() const {
    if (!body || body->is_done()) return true;
    const auto left = body->content_length_remaining();
    return taken_unframed > 0 && left && taken_unframed == *left;
  }

  void next_request() {
    head.reset();
    body.reset();
    taken_unframed = 0;
    if (buffer.capacity() == 0) buffer.reserve(kHeadBufferSize);
    // Bodies stream through; their length is the peers' business. Everything else is bounded:
    // a head by kHeaderLimit, a chunk-size line or trailer section by what is read ahead.
    buffer.max_size(kReadAheadLimit);
  }
};

// Serves the request whose bytes are arriving: reads its head, runs it through the request
// service and writes the response. True when the connection can carry another request; `reader`
// is released when no pipelined bytes wait. A frame of its own, so that an idle connection's
// frames hold none of a request's state.
boost::asio::awaitable<bool> serve_one_request(Connection& connection,
                                               std::unique_ptr<RequestReader>& reader);

}  // namespace detail
}  // namespace kestro::proxy::protocols::http
