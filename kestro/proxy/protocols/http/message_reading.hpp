#pragma once
// Reading HTTP/1.1 messages from a ProxyStream under the engine's bounds: a server workload's
// response head, and the pieces of a message's body after its head.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <optional>

#include "kestro/proxy/protocols/http/stream_operation.hpp"
#include "kestro/proxy/protocols/shared/connection_deadline.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/protocols/shared/worker_executor.hpp"

namespace kestro::proxy::protocols::http {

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

}  // namespace kestro::proxy::protocols::http
