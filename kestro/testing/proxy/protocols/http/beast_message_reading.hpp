#pragma once
// Reading a message's head with Beast's own parser over a ProxyStream, under the engine's bounds:
// the reference that the fuzz oracles and benchmarks hold the engine's own head readers to, and
// a plain way for tests to read a peer's message before the engine's body reads take over. No
// product code uses it.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "kestro/proxy/protocols/http/message_bounds.hpp"
#include "kestro/proxy/protocols/http/message_reading.hpp"
#include "kestro/proxy/protocols/http/stream_operation.hpp"
#include "kestro/proxy/protocols/shared/chunk_line_guard.hpp"
#include "kestro/proxy/protocols/shared/connection_deadline.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/protocols/shared/worker_executor.hpp"

namespace kestro::proxy::protocols::http::testing_support {

// Puts the engine's read bounds on `parser` and its read-ahead `buffer`: the head limit, the
// chunk-size line limit through `guard`, and the read-ahead limit. Bodies themselves stream and
// have no limit here.
template <bool isRequest>
void bound_reading(boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser,
                   boost::beast::flat_buffer& buffer, shared::ChunkLineGuard& guard) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  guard.exceeded = false;
  parser.on_chunk_header(guard);
  buffer.max_size(kReadAheadLimit);
}

// Parses into `out` the body bytes that `buffer` already holds, without reading the stream, and
// returns how many came out. `ec` is set only for a broken message: wanting more bytes, or a
// larger piece, is no failure. The parser takes one step of the framing at a time (a chunk-size
// line, then a chunk's bytes), so it is fed until `out` is full, the buffer has no whole step
// left or the message is complete.
template <bool isRequest>
std::size_t put_buffered_body(
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser,
    boost::beast::flat_buffer& buffer, boost::asio::mutable_buffer out,
    boost::beast::error_code& ec) {
  auto& pending = parser.get().body();
  pending.data = out.data();
  pending.size = out.size();
  ec = {};
  while (pending.size > 0 && buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec || used == 0) break;
  }
  if (ec == boost::beast::http::error::need_buffer || ec == boost::beast::http::error::need_more) {
    ec = {};
  }
  return out.size() - pending.size;
}

// Writes the framing fields of `head` anew from what `parser` read of them: one
// "Content-Length" with the length, or "Transfer-Encoding: chunked", or neither (and neither when
// `body_allowed` is false: a 1xx or 204 response). The received spellings ("5, 5", two equal
// lines, ",chunked") never pass on. The reason when the framing cannot be passed on: a length
// beyond kContentLengthLimit, or a transfer coding other than exactly "chunked".
template <bool isRequest>
std::optional<std::string_view> regenerate_framing(
    boost::beast::http::header<isRequest>& head,
    const boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser,
    bool body_allowed = true);

// Reads a message's head into `parser`, bytes read ahead of it kept in `buffer`. The head as a
// whole is bounded by kHeaderLimit: the parser alone bounds only what it has not consumed yet, and
// it consumes the start line and each field as they arrive. `may_begin`, when given, sees the
// first bytes while nothing is parsed yet; false fails the read at once with bad_method.
// end_of_stream when the stream ended before the head's first byte. `limit` bounds each read of
// the stream, not the head as a whole. Its first error is set only when its caller was cancelled
// between two of its reads; the second is the read's outcome. With `deadline` the limit is kept
// there rather than in the stream.
namespace detail {
// `executor` is the caller's, the one its handler runs on.
void start_read_message_head(
    shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::parser<true, boost::beast::http::buffer_body>& parser,
    bool (*may_begin)(std::string_view), ProgressLimit limit, shared::ConnectionDeadline* deadline,
    shared::CallerExecutor executor, ReadHeadHandler handler);
void start_read_message_head(
    shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::parser<false, boost::beast::http::buffer_body>& parser,
    bool (*may_begin)(std::string_view), ProgressLimit limit, shared::ConnectionDeadline* deadline,
    shared::CallerExecutor executor, ReadHeadHandler handler);
}  // namespace detail

template <bool isRequest, class Token = boost::asio::deferred_t>
auto read_message_head(
    shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser,
    bool (*may_begin)(std::string_view first_bytes) = nullptr, ProgressLimit limit = std::nullopt,
    shared::ConnectionDeadline* deadline = nullptr, Token&& token = {}) {
  return boost::asio::async_initiate<Token,
                                     void(boost::system::error_code, boost::beast::error_code)>(
      [](auto handler, shared::ProxyStream* stream, boost::beast::flat_buffer* buffer,
         boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>* parser,
         bool (*may_begin)(std::string_view), ProgressLimit limit,
         shared::ConnectionDeadline* deadline) {
        auto executor = http::detail::caller_executor(handler, *stream);
        detail::start_read_message_head(*stream, *buffer, *parser, may_begin, limit, deadline,
                                        std::move(executor), ReadHeadHandler(std::move(handler)));
      },
      token, &stream, &buffer, &parser, may_begin, limit, deadline);
}

}  // namespace kestro::proxy::protocols::http::testing_support
