#include "kestro/proxy/protocols/http/request_reading.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <string_view>
#include <utility>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/client_body.hpp"
#include "kestro/proxy/protocols/http/engine_answers.hpp"
#include "kestro/proxy/protocols/http/log_target.hpp"
#include "kestro/proxy/protocols/http/worker_pools.hpp"

namespace kestro::proxy::protocols::http {
namespace detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

constexpr std::string_view kTarget = kServingLogTarget;

}  // namespace

asio::awaitable<bool> serve_one_request(Connection& connection,
                                        std::unique_ptr<RequestReader>& reader) {
  reader->next_request();
  auto& buffer = reader->buffer;
  auto& head_reader = reader->head;
  for (;;) {
    if (buffer.size() > 0) {
      const auto read = buffer.data();
      const auto progress =
          head_reader.read(std::string_view(static_cast<const char*>(read.data()), read.size()));
      if (progress == RequestHeadReader::Progress::kComplete) break;
      if (progress == RequestHeadReader::Progress::kRefused) {
        const auto& refusal = head_reader.refusal();
        if (refusal.status == 0) {
          warn_failed(connection, refusal.reason);
        } else {
          co_await refuse_and_close(connection, refusal.reason);
        }
        co_return false;
      }
    }
    // The reader refuses a head that has not ended within kHeaderLimit bytes, as many as the
    // buffer holds: there is always room for the next read.
    const std::size_t room = boost::beast::read_size(buffer, kReadAheadLimit);
    auto [ec, n] = co_await connection.stream.async_read_some(buffer.prepare(room), kAsTuple);
    buffer.commit(n);
    if (!ec) continue;
    // A connection closed between requests ends quietly; one closed inside a request head
    // does not.
    const bool begun = buffer.size() > 0;
    if (ec == asio::error::eof && !begun) co_return false;
    // A client that resets a kept-alive connection between requests has just gone away.
    if (ec == asio::error::connection_reset && !begun) co_return false;
    // Many TLS clients close between requests without close_notify: no fault of the engine, and
    // nothing is lost at a request boundary.
    if (ec == asio::ssl::error::stream_truncated && !begun) {
      KESTRO_DEBUG(kTarget, "The client workload closed its TLS connection without close_notify.");
      co_return false;
    }
    if (connection.idle_closed) co_return false;
    if (ec == asio::error::eof) ec = beast_http::error::partial_message;
    warn_failed(connection, ec.message());
    co_return false;
  }

  const auto& head = head_reader.head();
  HttpRequest request;
  {
    // One copy of the head's bytes, to where the body's reads cannot move or overwrite them.
    const char* received = static_cast<const char*>(buffer.data().data());
    reader->head_bytes.assign(received, head.size);
    request.head.assign_request(head, received, head.size, reader->head_bytes.data());
  }
  buffer.consume(head.size);
  const bool keep_alive_requested = head.keep_alive;
  const auto method = request.head.method();
  const bool http11 = request.head.version() == 11;
  reader->continue_pending = false;
  reader->continue_by_peer = false;
  reader->broken = false;
  reader->broken_message = false;
  const bool has_body = head.framing == BodyFraming::kChunked ||
                        (head.framing == BodyFraming::kContentLength && head.content_length > 0);
  if (has_body) {
    reader->body.emplace(head.framing, head.content_length);
    const auto expect = request.head[beast_http::field::expect];
    reader->continue_pending = http11 && beast_http::token_list(expect).exists("100-continue");
    request.body = Body(client_body(connection, *reader));
  }

  connection.request_state.target_reading = &head_reader.target_reading();
  HttpResponse response;
  auto directive_key = directive_keys.take(&connection);
  connection.request_state.directive_key = directive_key.get();
  {
    // Served in this frame: only the work that really waits is awaited. The request's state
    // ends here, before the response is written.
    ServedRequest served(std::move(request), connection.values, connection.last_activity,
                         *connection.values.clock, connection.request_state);
    // The request has just restarted the idle time.
    if (connection.idle) idle_touch(*connection.idle);
    for (auto work = served.next(); work.valid(); work = served.next()) co_await std::move(work);
    response = served.take_response();
  }
  connection.request_state.directive_key = nullptr;
  directive_keys.give_back(std::move(directive_key), &connection);
  connection.request_state.target_reading = nullptr;
  const auto refusal = std::exchange(connection.request_state.refusal, {});
  if (connection.idle_closed || !connection.stream.is_open()) co_return false;
  if (!refusal.empty()) {
    // Refused with the end of the connection: nothing the client sent after it is read as a
    // request.
    co_await refuse_and_close(connection, refusal);
    co_return false;
  }
  if (reader->broken && reader->broken_message) {
    // The client broke its request's framing while the body was read, so whatever answer the
    // chains made rests on part of a request: the client hears that its request was bad.
    co_await refuse_and_close(connection, reader->broken_text);
    co_return false;
  }
  if (auto takeover = std::move(response.takeover)) {
    // A tunnel's answer has no header at all: a 2xx answer to CONNECT has no body, so no
    // Content-Length may be sent, and once the tunnel starts the connection is no longer ours to
    // keep alive or close.
    static constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 OK\r\n\r\n";
    auto [ec, n] =
        co_await asio::async_write(connection.stream, asio::buffer(kTunnelEstablished), kAsTuple);
    if (ec) {
      warn_failed(connection, ec.message());
      co_return false;
    }
    // The new owner gets every byte read past the request, in front of the unread ones.
    const auto ahead = reader->buffer.data();
    connection.stream.push_front(
        std::string_view(static_cast<const char*>(ahead.data()), ahead.size()));
    reader.reset();
    takeover->take_over(std::move(connection.stream), tunnel_stop_for(connection));
    co_return false;
  }
  ResponseWriting how;
  how.keep_alive = keep_alive_requested;
  how.client_http11 = http11;
  how.has_body = response_has_body(method, response.head.result_int());
  // A body the client still holds back for 100 Continue never comes; the connection cannot
  // be reused.
  if (reader->continue_pending) how.keep_alive = false;
  bool started = false;
  how.started = &started;
  auto written = co_await write_response(connection.stream, std::move(response.head), response.body,
                                         how, std::nullopt);
  if (!written) {
    if (!started && !reader->broken) {
      // The server workload's response broke before any of it went out (its first chunk, say):
      // the client hears the same as for a response that never came.
      co_await refuse_and_close(connection, written.error().failure_line(), kGatewayTimeout);
    } else {
      warn_failed(connection, written.error().failure_line());
    }
    co_return false;
  }
  bool keep_alive = *written;
  if (reader->broken) {
    // Its transport failed inside a body: the answer goes out, and the connection ends.
    keep_alive = false;
  } else if (!reader->body_done() && !co_await drain_request_body(connection, *reader)) {
    keep_alive = false;
  }
  if (!keep_alive) {
    co_await connection.stream.shutdown_send();
    connection.stream.close();
    co_return false;
  }
  // Between requests only pipelined bytes are kept.
  if (reader->buffer.size() == 0) reader_pool.give_back(std::move(reader));
  co_return true;
}

}  // namespace detail
}  // namespace kestro::proxy::protocols::http
