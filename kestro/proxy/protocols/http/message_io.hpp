#pragma once
// Reading and writing HTTP/1.1 messages on a ProxyStream with Beast, bodies streamed in pieces:
// what serving (toward the client workload) and forwarding (toward the server workload) share.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/body.hpp"
#include "kestro/proxy/protocols/http/message_head.hpp"
#include "kestro/proxy/protocols/shared/chunk_line_guard.hpp"
#include "kestro/proxy/protocols/shared/connection_deadline.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/protocols/shared/worker_executor.hpp"

namespace kestro::proxy::protocols::http {

// The largest request or response head the engine reads.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The most a message's bytes read ahead of the parser may take. A trailer section and a chunk-size
// line are parsed whole from there, so this bounds them too (and keeps every field that the
// parser stores well below the length at which it would throw).
inline constexpr std::size_t kReadAheadLimit = 64 * 1024;

// A per-operation limit: each read or write that makes no progress within it fails. None: no
// limit.
using ProgressLimit = std::optional<std::chrono::steady_clock::duration>;

// The largest Content-Length passed on: next hops commonly read the length as a signed 64-bit
// number, and one beyond it would be read as another length, or none.
inline constexpr std::uint64_t kContentLengthLimit = std::numeric_limits<std::int64_t>::max();

// Whether `bytes` hold a line end other than CRLF: an LF with no CR before it, or a CR followed by
// anything but LF. The engine reads no other line end, in heads, chunk-size lines and trailers
// alike: a peer that ends its lines otherwise is refused at once rather than waited on for a CRLF
// that never comes, and no next hop can read such a message as another one. Only the pairs of
// bytes that end at index `from` or later are judged, so that bytes judged once are not judged
// again as more of them arrive; a CR at the very end waits for the byte after it. The first byte
// has none before it: what came before `bytes` ended with a whole line.
bool has_bare_line_end(std::string_view bytes, std::size_t from = 0);
// The same judgement, as the index at which such a line end is seen (the LF, or the byte after
// the CR), or npos when there is none.
std::size_t bare_line_end_at(std::string_view bytes, std::size_t from = 0);

// What a read of a message under the engine's bounds failed of, for a log line: the bound that
// was passed or the parser's or transport's own text. `in_head`: the head was being read.
std::string read_failure_text(const boost::beast::error_code& ec,
                              const shared::ChunkLineGuard& guard, bool in_head);

// "30 s", or "1500 ms" for a duration of no whole seconds.
std::string duration_text(std::chrono::steady_clock::duration d);
// "operation timed out after 120 s without progress": a read or write that made no progress
// within `limit`.
std::string progress_timed_out_text(std::chrono::steady_clock::duration limit);

namespace detail {
// Where a caller's handler runs: on the stream's worker, or on its own executor (see
// shared::caller_executor).
template <class Handler>
shared::CallerExecutor caller_executor(const Handler& handler, shared::ProxyStream& stream) {
  return shared::caller_executor(handler, stream.get_executor());
}
}  // namespace detail

// What a head read completes with: its first error is set only when its caller was cancelled
// between two of its reads, so that the caller's await throws as one of its own would have; the
// second is the read's outcome.
using ReadHeadHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, boost::beast::error_code)>;

class ResponseHeadReader;

// Reads a server workload's response head into `reader` (reset for it, told whether it answers
// HEAD), bytes read ahead of it kept in `buffer`, which holds the head's bytes from its start until
// the caller consumes them (head().size) once done with the head's views. Bounded and judged as
// ResponseHeadReader::read says; each read takes no more than `buffer`'s max_size (the caller
// bounds it by kReadAheadLimit) lets the buffer hold. Completes with the
// reader's error() when it refuses the head, end_of_stream when the stream ended before the head's
// first byte and partial_message when it ended within the head. `limit` bounds each read of the
// stream, not the head as a whole. An operation of its own (no coroutine frame when awaited): its
// first error is set only when its caller was cancelled between two of its reads, so that the
// caller's await throws as one of its own would have; the second is the read's outcome. With
// `deadline` the limit is kept there rather than in the stream.
namespace detail {
// `executor` is the caller's, the one its handler runs on.
void start_read_response_head(shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
                              ResponseHeadReader& reader, ProgressLimit limit,
                              shared::ConnectionDeadline* deadline, shared::CallerExecutor executor,
                              ReadHeadHandler handler);
}  // namespace detail

template <class Token = boost::asio::deferred_t>
auto read_response_head(shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
                        ResponseHeadReader& reader, ProgressLimit limit = std::nullopt,
                        shared::ConnectionDeadline* deadline = nullptr, Token&& token = {}) {
  return boost::asio::async_initiate<Token,
                                     void(boost::system::error_code, boost::beast::error_code)>(
      [](auto handler, shared::ProxyStream* stream, boost::beast::flat_buffer* buffer,
         ResponseHeadReader* reader, ProgressLimit limit, shared::ConnectionDeadline* deadline) {
        auto executor = detail::caller_executor(handler, *stream);
        detail::start_read_response_head(*stream, *buffer, *reader, limit, deadline,
                                         std::move(executor), ReadHeadHandler(std::move(handler)));
      },
      token, &stream, &buffer, &reader, limit, deadline);
}

// Reads more of a message's body into `parser` (its head read already), as Beast's
// http::async_read_some does: it completes once the parser has taken bytes, or with the first
// error. A chunk-size line or trailer section that the parser waits on and that holds a line end
// other than CRLF fails it at once with http::error::bad_line_ending (see has_bare_line_end).
// Completes with the error and the bytes the parser took.
using ReadBodyHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
namespace detail {
// `executor` is the caller's, the one its handler runs on.
void start_read_body_some(shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
                          boost::beast::http::basic_parser<false>& parser,
                          shared::CallerExecutor executor, ReadBodyHandler handler);
}  // namespace detail

template <class Token = boost::asio::deferred_t>
auto read_body_some(shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
                    boost::beast::http::basic_parser<false>& parser, Token&& token = {}) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [](auto handler, shared::ProxyStream* stream, boost::beast::flat_buffer* buffer,
         boost::beast::http::basic_parser<false>* parser) {
        auto executor = detail::caller_executor(handler, *stream);
        detail::start_read_body_some(*stream, *buffer, *parser, std::move(executor),
                                     ReadBodyHandler(std::move(handler)));
      },
      token, &stream, &buffer, &parser);
}

// Whether a read failed because the peer broke the message (malformed, or over a bound) rather
// than because the transport failed or ended.
bool is_message_fault(const boost::beast::error_code& ec);

// Whether a response with `status` to a request with `method` carries a body.
bool response_has_body(boost::beast::http::verb method, unsigned status);

// Writes `head` and then `body` to `out`. A replaced body is announced with its length; any
// other body keeps the framing of `head` (Content-Length, chunked or none). With `has_body`
// false only the head is written. The body is consumed. An operation of its own (no coroutine
// frame when awaited); a body read that has to wait runs as a task of its own. Its first error is
// set where an awaited operation of the caller's own would have thrown (a cancellation between
// two of its steps, or the body's read throwing), so that the caller's await throws.
using WriteRequestHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, core::Result<void>)>;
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

using WriteResponseHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, core::Result<bool>)>;

namespace detail {
// `executor` is the caller's, where a body read that has to wait runs.
void start_write_request(shared::ProxyStream& out, MessageHead&& head, Body& body,
                         ProgressLimit limit, shared::ConnectionDeadline* deadline,
                         shared::CallerExecutor executor, WriteRequestHandler handler);
void start_write_response(shared::ProxyStream& out, MessageHead&& head, Body& body,
                          ResponseWriting how, ProgressLimit limit, shared::CallerExecutor executor,
                          WriteResponseHandler handler);
}  // namespace detail

// With `deadline` the limit is kept there rather than in the stream.
template <class Token = boost::asio::deferred_t>
auto write_request(shared::ProxyStream& out, MessageHead&& head, Body& body, ProgressLimit limit,
                   shared::ConnectionDeadline* deadline = nullptr, Token&& token = {}) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, core::Result<void>)>(
      [](auto handler, shared::ProxyStream* out, MessageHead head, Body* body, ProgressLimit limit,
         shared::ConnectionDeadline* deadline) {
        auto executor = detail::caller_executor(handler, *out);
        detail::start_write_request(*out, std::move(head), *body, limit, deadline,
                                    std::move(executor), WriteRequestHandler(std::move(handler)));
      },
      token, &out, std::move(head), &body, limit, deadline);
}

// Writes a response as HTTP/1.1. A streamed body without a length is sent chunked to an
// HTTP/1.1 client and ended by closing the connection otherwise; a response that asks to close
// the connection ("Connection: close") ends its reuse. Completes with whether the connection may
// carry another request. An operation of its own, as write_request.
template <class Token = boost::asio::deferred_t>
auto write_response(shared::ProxyStream& out, MessageHead&& head, Body& body, ResponseWriting how,
                    ProgressLimit limit, Token&& token = {}) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, core::Result<bool>)>(
      [](auto handler, shared::ProxyStream* out, MessageHead head, Body* body, ResponseWriting how,
         ProgressLimit limit) {
        auto executor = detail::caller_executor(handler, *out);
        detail::start_write_response(*out, std::move(head), *body, how, limit, std::move(executor),
                                     WriteResponseHandler(std::move(handler)));
      },
      token, &out, std::move(head), &body, how, limit);
}

}  // namespace kestro::proxy::protocols::http
