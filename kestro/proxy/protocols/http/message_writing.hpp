#pragma once
// Writing HTTP/1.1 messages to a ProxyStream, bodies streamed in pieces: requests toward the
// server workload and responses toward the client workload.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/system/error_code.hpp>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/body.hpp"
#include "kestro/proxy/protocols/http/message_head.hpp"
#include "kestro/proxy/protocols/http/response_framing.hpp"
#include "kestro/proxy/protocols/http/stream_operation.hpp"
#include "kestro/proxy/protocols/shared/connection_deadline.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/protocols/shared/worker_executor.hpp"

namespace kestro::proxy::protocols::http {

// Writes `head` and then `body` to `out`. A replaced body is announced with its length; any
// other body keeps the framing of `head` (Content-Length, chunked or none). With `has_body`
// false only the head is written. The body is consumed. An operation of its own (no coroutine
// frame when awaited); a body read that has to wait runs as a task of its own. Its first error is
// set where an awaited operation of the caller's own would have thrown (a cancellation between
// two of its steps, or the body's read throwing), so that the caller's await throws.
using WriteRequestHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, core::Result<void>)>;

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
