#pragma once
// Reading and writing HTTP/1.1 messages on a ProxyStream with Beast, bodies streamed in pieces:
// what serving (toward the client workload) and forwarding (toward the server workload) share.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/body.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"

namespace kestro::proxy::protocols::http {

// The largest request or response head the engine reads.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// Whether a response with `status` to a request with `method` carries a body.
bool response_has_body(boost::beast::http::verb method, unsigned status);

// A per-operation limit: each read or write that makes no progress within it fails. None: no
// limit.
using ProgressLimit = std::optional<std::chrono::steady_clock::duration>;

// Writes `head` and then `body` to `out`. A replaced body is announced with its length; any
// other body keeps the framing of `head` (Content-Length, chunked or none). With `has_body`
// false only the head is written. The body is consumed.
boost::asio::awaitable<core::Result<void>> write_request(
    shared::ProxyStream& out, boost::beast::http::request_header<>&& head, Body& body,
    ProgressLimit limit);
// How a response goes to the client workload.
struct ResponseWriting {
  // False for a response to HEAD and for 1xx, 204 and 304: the head alone is written.
  bool has_body = true;
  // The connection may carry another request afterwards (the response says so).
  bool keep_alive = true;
  // The client speaks HTTP/1.1, so a body that would end with the connection can be chunked.
  bool client_http11 = true;
};

// Writes a response as HTTP/1.1. A streamed body without a length is sent chunked to an
// HTTP/1.1 client and ended by closing the connection otherwise; a response that asks to close
// the connection ("Connection: close") ends its reuse. Returns whether the connection may carry
// another request.
boost::asio::awaitable<core::Result<bool>> write_response(
    shared::ProxyStream& out, boost::beast::http::response_header<>&& head, Body& body,
    ResponseWriting how, ProgressLimit limit);

}  // namespace kestro::proxy::protocols::http
