#include "kestro/proxy/protocols/http/serving.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <exception>

#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"
#include "kestro/proxy/protocols/http/request_service.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::protocols::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using shared::ProxyStream;

namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http";
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// What a client that speaks HTTP/2 sends first.
constexpr std::string_view kHttp2PrefaceLine = "PRI * HTTP/2.0";
// The request body left unread when the response is written that is read and dropped to keep the
// connection; a longer rest closes it.
constexpr std::size_t kDrainLimit = 64 * 1024;

// The reading side of a connection while a request is handled: the parser of the current
// request and the bytes read ahead of it. It exists only from the moment the connection is
// readable until the request is done, unless pipelined bytes wait in the buffer.
struct RequestReader {
  boost::beast::flat_buffer buffer;
  std::optional<beast_http::request_parser<beast_http::buffer_body>> parser;
  // The client asked to be told "100 Continue" before it sends the body, and has not been yet.
  // Kept here because the body's source may be gone by the time the response is written.
  bool continue_pending = false;
  // Reading the request's body failed: the connection cannot be trusted with another request.
  bool broken = false;

  beast_http::request_parser<beast_http::buffer_body>& next_parser() {
    auto& made = parser.emplace();
    // A usual request head in one read.
    if (buffer.capacity() == 0) buffer.reserve(4096);
    made.header_limit(kHeaderLimit);
    // Bodies stream through; their length is the peers' business.
    made.body_limit(boost::none);
    return made;
  }
};

struct Connection {
  Connection(ProxyStream s, ConnectionValues v, std::shared_ptr<core::Clock> c)
      : stream(std::move(s)), values(std::move(v)), clock(std::move(c)) {}
  ProxyStream stream;
  ConnectionValues values;
  std::shared_ptr<core::Clock> clock;
  std::uint64_t idle_timeout = 0;
  LastActivity last_activity;
  // The idle watcher closed the connection: the server side ends without a log line of its own.
  bool idle_closed = false;
};

// The client workload's request body, read from the connection as the request goes on.
class ClientBody final : public BodySource {
 public:
  ClientBody(Connection& connection, RequestReader& reader)
      : connection_(connection), reader_(reader) {}

  asio::awaitable<core::Result<std::size_t>> read_some(asio::mutable_buffer out) override {
    auto& parser = *reader_.parser;
    if (reader_.continue_pending) {
      // The client waits for this before it sends the body.
      reader_.continue_pending = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] =
          co_await asio::async_write(connection_.stream, asio::buffer(kContinue), kAsTuple);
      if (ec) co_return core::fail("error writing 100 Continue: " + ec.message());
    }
    while (!parser.is_done()) {
      auto& pending = parser.get().body();
      pending.data = out.data();
      pending.size = out.size();
      auto [ec, n] = co_await beast_http::async_read_some(connection_.stream, reader_.buffer,
                                                          parser, kAsTuple);
      if (ec == beast_http::error::need_buffer) ec = {};
      if (ec) {
        reader_.broken = true;
        co_return core::fail("error reading a body from connection: " + ec.message());
      }
      const std::size_t got = out.size() - pending.size;
      if (got > 0) co_return got;
    }
    co_return std::size_t{0};
  }

  bool at_end() const override { return reader_.parser->is_done(); }

 private:
  Connection& connection_;
  RequestReader& reader_;
};

bool is_quiet_end(const boost::system::error_code& ec) {
  return ec == beast_http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

void warn_failed(const Connection& connection, std::string_view text) {
  if (connection.idle_closed) return;
  KESTRO_WARN(kTarget, "HTTP/1.1 serve connection failed: {}", text);
}

// Reads and drops the rest of a request body that nobody read, so that the next request can
// follow; false when there is more than kDrainLimit of it or reading fails.
asio::awaitable<bool> drain_request_body(Connection& connection, RequestReader& reader) {
  auto& parser = *reader.parser;
  char scratch[4096];
  std::size_t drained = 0;
  while (!parser.is_done()) {
    if (drained > kDrainLimit) co_return false;
    auto& pending = parser.get().body();
    pending.data = scratch;
    pending.size = sizeof(scratch);
    auto [ec, n] =
        co_await beast_http::async_read_some(connection.stream, reader.buffer, parser, kAsTuple);
    if (ec == beast_http::error::need_buffer) ec = {};
    if (ec) co_return false;
    drained += sizeof(scratch) - pending.size;
  }
  co_return true;
}

// Serves the request whose bytes are arriving: reads its head, runs it through the request
// service and writes the response. True when the connection can carry another request; `reader`
// is released when no pipelined bytes wait. A frame of its own, so that an idle connection's
// frames hold none of a request's state.
asio::awaitable<bool> serve_one_request(Connection& connection,
                                        std::unique_ptr<RequestReader>& reader) {
  auto& parser = reader->next_parser();
  auto [ec, n] =
      co_await beast_http::async_read_header(connection.stream, reader->buffer, parser, kAsTuple);
  if (ec) {
    // A connection closed between requests ends quietly; one closed inside a request head
    // does not.
    if (ec == beast_http::error::end_of_stream) co_return false;
    // A client that resets a kept-alive connection between requests has just gone away.
    if (ec == asio::error::connection_reset && !parser.got_some()) co_return false;
    if (connection.idle_closed) co_return false;
    const auto read = reader->buffer.data();
    const std::string_view head(static_cast<const char*>(read.data()), read.size());
    if (head.starts_with(kHttp2PrefaceLine)) {
      warn_failed(connection, "invalid HTTP version parsed (found HTTP2 preface)");
    } else if (ec == beast_http::error::bad_version) {
      warn_failed(connection, "invalid HTTP version parsed");
    } else {
      warn_failed(connection, ec.message());
    }
    co_return false;
  }
  const auto& received = parser.get();
  if (received.version() != 10 && received.version() != 11) {
    warn_failed(connection, "invalid HTTP version parsed");
    co_return false;
  }

  const bool keep_alive_requested = parser.keep_alive();
  HttpRequest request;
  request.head = std::move(parser.get().base());
  const auto method = request.head.method();
  const bool http11 = request.head.version() == 11;
  reader->continue_pending = false;
  reader->broken = false;
  if (!parser.is_done()) {
    const auto expect = request.head[beast_http::field::expect];
    reader->continue_pending = http11 && beast_http::token_list(expect).exists("100-continue");
    request.body = Body(std::make_unique<ClientBody>(connection, *reader));
  }

  HttpResponse response = co_await serve_request(std::move(request), connection.values,
                                                 connection.last_activity, *connection.clock);
  if (connection.idle_closed || !connection.stream.is_open()) co_return false;

  ResponseWriting how;
  how.keep_alive = keep_alive_requested;
  how.client_http11 = http11;
  how.has_body = response_has_body(method, response.head.result_int());
  // A body the client still holds back for 100 Continue never comes; the connection cannot
  // be reused.
  if (reader->continue_pending) how.keep_alive = false;
  auto takeover = std::move(response.takeover);
  auto written = co_await write_response(connection.stream, std::move(response.head), response.body,
                                         how, std::nullopt);
  if (!written) {
    warn_failed(connection, written.error().failure_line());
    co_return false;
  }
  bool keep_alive = *written;
  if (takeover) {
    // The new owner gets every byte read past the request, in front of the unread ones.
    const auto ahead = reader->buffer.data();
    connection.stream.push_front(
        std::string_view(static_cast<const char*>(ahead.data()), ahead.size()));
    reader.reset();
    takeover->take_over(std::move(connection.stream));
    co_return false;
  }
  if (reader->broken) {
    keep_alive = false;
  } else if (!reader->parser->is_done() && !co_await drain_request_body(connection, *reader)) {
    keep_alive = false;
  }
  if (!keep_alive) {
    co_await connection.stream.shutdown_send();
    connection.stream.close();
    co_return false;
  }
  // Between requests only pipelined bytes are kept.
  reader->parser.reset();
  if (reader->buffer.size() == 0) reader.reset();
  co_return true;
}

// Serves requests one after the other until the connection ends. Never throws: the idle watcher
// that it races only wins by its own completion.
asio::awaitable<void> serve_requests(Connection& connection) {
  std::unique_ptr<RequestReader> reader;
  try {
    while (true) {
      if (!reader) {
        // An idle connection holds no buffer: wait for bytes before taking one.
        const auto ec = co_await connection.stream.wait_readable();
        if (ec) {
          if (!is_quiet_end(ec)) warn_failed(connection, ec.message());
          co_return;
        }
        reader = std::make_unique<RequestReader>();
      }
      if (!co_await serve_one_request(connection, reader)) co_return;
    }
  } catch (const std::exception& error) {
    // Reached when the idle watcher has won and cancelled this side, or on an unexpected
    // failure of the HTTP library.
    if (!connection.idle_closed) warn_failed(connection, error.what());
  }
}

// Finishes once the connection's last request started at least `idle_timeout` seconds ago,
// checking at the start and then one second after each moment the time-out could have passed.
asio::awaitable<void> watch_idle(Connection& connection) {
  const auto timeout = std::chrono::seconds(connection.idle_timeout);
  while (true) {
    const auto elapsed = connection.clock->steady_now() - connection.last_activity.at;
    if (elapsed >= timeout) break;
    co_await connection.clock->sleep_for(timeout - elapsed + std::chrono::seconds(1));
  }
  KESTRO_WARN(kTarget, "Closing persistent HTTP/1.1 connection after inactivity of {} seconds.",
              connection.idle_timeout);
  // Closing abandons a request in progress: its pending reads and writes on the client
  // connection fail and it gets no response.
  connection.idle_closed = true;
  connection.stream.close();
}

}  // namespace

asio::awaitable<void> serve_http_connection(const ConnectionServices& services, ProxyStream stream,
                                            asio::ip::tcp::endpoint client_socket_addr,
                                            std::uint16_t proxy_port) {
  ConnectionValues values;
  values.services = &services;
  values.client_socket_addr = client_socket_addr;
  values.proxy_port = proxy_port;
  values.connection_id = core::uuid_v4();
  values.event_queue = services.event_queue;
  // Not a coroutine itself: the connection's work is one frame less.
  return serve_connection_with_upgrades(std::move(stream), std::move(values), core::system_clock());
}

asio::awaitable<void> serve_connection_with_upgrades(ProxyStream stream, ConnectionValues values) {
  return serve_connection_with_upgrades(std::move(stream), std::move(values), core::system_clock());
}

asio::awaitable<void> serve_connection_with_upgrades(ProxyStream stream, ConnectionValues values,
                                                     std::shared_ptr<core::Clock> clock) {
  using namespace asio::experimental::awaitable_operators;
  values.clock = clock;
  Connection connection(std::move(stream), std::move(values), std::move(clock));
  connection.idle_timeout = types::resolve_http_idle_timeout(*types::current_agent_proxy_args());
  connection.last_activity.at = connection.clock->steady_now();
  try {
    co_await (serve_requests(connection) || watch_idle(connection));
  } catch (const std::exception&) {
    // Both sides failed; serve_requests has logged its part.
  }
}

}  // namespace kestro::proxy::protocols::http
