#include "kestro/proxy/protocols/http/serving.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/core/slab.hpp"
#include "kestro/proxy/protocols/http/body_parser.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"
#include "kestro/proxy/protocols/http/request_head.hpp"
#include "kestro/proxy/protocols/http/request_service.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::protocols::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using shared::ProxyStream;

namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http";
constexpr auto kAsTuple = asio::as_tuple(asio::deferred);
// The request body left unread when the response is written that is read and dropped to keep the
// connection; a longer rest closes it.
constexpr std::size_t kDrainLimit = 64 * 1024;
// What a refused client may still send, and for how long, before its connection is closed.
constexpr std::size_t kRefusedDrainLimit = 1024 * 1024;
constexpr auto kRefusedLingerTime = std::chrono::seconds(1);
// A usual request head in one read.
constexpr std::size_t kHeadBufferSize = 4096;

// The reading side of a connection while a request is handled: the reading of the current
// request's head and body, and the bytes read ahead of them. It exists only from the moment the
// connection is readable until the request is done, unless pipelined bytes wait in the buffer.
struct RequestReader {
  boost::beast::flat_buffer buffer;
  RequestHeadReader head;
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

// The readers of a worker's requests that ended with nothing read ahead, kept for its next
// requests: a connection between requests holds no reader, and a request does not allocate one.
// Only a few readers, each with no more than the usual head buffer, are kept: the pool is bounded
// by the requests that a worker serves at once, never by its connections. A reader is reset
// before each request it serves.
class ReaderPool {
 public:
  std::unique_ptr<RequestReader> take() {
    if (count_ == 0) return std::make_unique<RequestReader>();
    return std::move(free_[--count_]);
  }
  void give_back(std::unique_ptr<RequestReader> reader) {
    if (count_ == free_.size() || reader->buffer.capacity() > kHeadBufferSize) return;
    free_[count_++] = std::move(reader);
  }

 private:
  std::array<std::unique_ptr<RequestReader>, 4> free_;
  std::size_t count_ = 0;
};

// Per thread, so that a worker's pool is never shared: a connection's work runs on its worker.
thread_local ReaderPool reader_pool;

// The directive keys that a worker's requests made, kept for its next requests rather than by
// each connection: a connection between requests holds none. A key is lent to one request at a
// time, which may hold on to it across its waits; a request gets the key that its connection's
// last request gave back if it is still here, else the last one given back. A key is reused as
// is when the request's client and assessments are the ones it was made for, and made again
// otherwise. Up to kKeys keys are kept: the pool is bounded by the requests that a worker serves
// at once, never by its connections.
class DirectiveKeyPool {
 public:
  // `owner` only tells connections apart; it is never dereferenced.
  std::unique_ptr<cache::ConnectionDirectiveKey> take(const void* owner) {
    if (count_ == 0) return std::make_unique<cache::ConnectionDirectiveKey>();
    std::size_t at = count_ - 1;
    for (std::size_t i = count_; i-- > 0;) {
      if (owners_[i] == owner) {
        at = i;
        break;
      }
    }
    auto key = std::move(keys_[at]);
    --count_;
    keys_[at] = std::move(keys_[count_]);
    owners_[at] = owners_[count_];
    return key;
  }
  void give_back(std::unique_ptr<cache::ConnectionDirectiveKey> key, const void* owner) {
    if (!key || count_ == kKeys) return;
    keys_[count_] = std::move(key);
    owners_[count_] = owner;
    ++count_;
  }

 private:
  static constexpr std::size_t kKeys = 64;
  std::array<const void*, kKeys> owners_{};
  std::array<std::unique_ptr<cache::ConnectionDirectiveKey>, kKeys> keys_;
  std::size_t count_ = 0;
};

// Per thread, as the readers are: a key moves with the request that holds it, and goes back to
// the pool of the thread that ends its request.
thread_local DirectiveKeyPool directive_keys;

struct IdleQueue;

// A connection's place in the idle queue of its time-out, from its start until it ends or the
// idle time-out closes it.
struct IdleEntry {
  IdleQueue* queue = nullptr;
  IdleEntry* prev = nullptr;
  IdleEntry* next = nullptr;
};

// The connection's last activity moved to now: it goes to the back of its idle queue.
void idle_touch(IdleEntry& entry);

struct Connection;
// The stop that the tunnel which `connection` becomes keeps: its set counts the tunnel until it
// ends, and a close of the set stops it.
std::shared_ptr<shared::TunnelStop> tunnel_stop_for(Connection& connection);

struct Connection {
  Connection(ProxyStream s, ConnectionValues v) : stream(std::move(s)), values(std::move(v)) {}
  ProxyStream stream;
  // Its clock is the one of the connection's time-outs.
  ConnectionValues values;
  LastActivity last_activity;
  // Where the connection waits for its idle time-out.
  IdleEntry* idle = nullptr;
  ConnectionRequestState request_state;
  // The idle watcher closed the connection: the server side ends without a log line of its own.
  bool idle_closed = false;
  // The client left while its request waited on the server workload: the request was abandoned
  // and the connection closed, without a log line of their own.
  bool client_gone = false;
};

// The client workload's request body, read from the connection as the request goes on. It is
// only ever read through a Body, which stops reading it once it has failed.
class ClientBody final : public BodySource {
 public:
  ClientBody(Connection& connection, RequestReader& reader)
      : connection_(connection), reader_(reader) {}

  asio::awaitable<core::Result<std::size_t>> read_some(asio::mutable_buffer out) override {
    auto& parser = *reader_.body;
    if (holds_body_back()) {
      // The client waits for this before it sends the body.
      if (auto told = co_await tell_continue(); !told) co_return core::unexpected(told.error());
    }
    // A body that passes through the parser (chunked) is read up to 64 KiB at a time, once the
    // bytes read with the head are used up.
    if (reader_.buffer.size() == 0 && reader_.buffer.capacity() < kReadAheadLimit) {
      reader_.buffer.reserve(kReadAheadLimit);
    }
    parser.lend(out);
    while (!parser.is_done()) {
      auto [ec, n] = co_await read_body_some(connection_.stream, reader_.buffer, parser, kAsTuple);
      if (ec == beast_http::error::need_buffer) ec = {};
      if (ec) co_return core::unexpected(broken_by(ec));
      const std::size_t got = parser.written();
      if (got > 0) {
        // The client sends its body without the answer it asked for: it is not waited on.
        reader_.continue_pending = false;
        co_return got;
      }
    }
    co_return std::size_t{0};
  }

  // Bytes of the body that came with the head, or after it, parsed from the buffer as they are.
  std::optional<core::Result<std::size_t>> read_now(asio::mutable_buffer out) override {
    auto& parser = *reader_.body;
    if (parser.is_done()) return std::size_t{0};
    if (holds_body_back() || reader_.buffer.size() == 0) return std::nullopt;
    boost::beast::error_code ec;
    const std::size_t got = put_buffered_body(parser, reader_.buffer, out, ec);
    if (ec) return core::unexpected(broken_by(ec));
    if (got > 0) reader_.continue_pending = false;
    if (got > 0 || parser.is_done()) return got;
    return std::nullopt;
  }

  bool at_end() const override { return reader_.body_done(); }

  // The rest of a body of known length, once the parser holds none of it and the client has been
  // told to send it.
  std::optional<UnframedRest> unframed_rest() override {
    const auto& parser = *reader_.body;
    if (holds_body_back() || reader_.broken || parser.is_done() || parser.chunked() ||
        reader_.buffer.size() != 0) {
      return std::nullopt;
    }
    const auto left = parser.content_length_remaining();
    if (!left || *left <= reader_.taken_unframed) return std::nullopt;
    return UnframedRest{&connection_.stream, *left - reader_.taken_unframed, std::nullopt};
  }

  void took_unframed(std::uint64_t n) override {
    reader_.taken_unframed += n;
    reader_.continue_pending = false;
  }

  core::Error unframed_failed(const boost::system::error_code& ec) override {
    return broken_by(ec);
  }

  void leave_continue_to_peer() override { reader_.continue_by_peer = true; }

  asio::awaitable<core::Result<void>> relay_continue() override {
    if (!reader_.continue_pending) co_return core::Result<void>{};
    co_return co_await tell_continue();
  }

 private:
  // The client waits to be told "100 Continue", and the engine is the one to tell it.
  bool holds_body_back() const { return reader_.continue_pending && !reader_.continue_by_peer; }

  asio::awaitable<core::Result<void>> tell_continue() {
    reader_.continue_pending = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] =
        co_await asio::async_write(connection_.stream, asio::buffer(kContinue), kAsTuple);
    if (ec) {
      reader_.broken = true;
      reader_.broken_text = "error writing 100 Continue: " + ec.message();
      co_return core::fail(reader_.broken_text);
    }
    co_return core::Result<void>{};
  }

  // A read of the body failed: the connection cannot be trusted with another request.
  core::Error broken_by(const boost::system::error_code& ec) {
    reader_.broken = true;
    reader_.broken_message = is_message_fault(ec);
    reader_.broken_text = read_failure_text(ec, reader_.body->chunk_lines(), false);
    return core::Error(failure_text());
  }

  std::string failure_text() const {
    return "error reading a body from connection: " + reader_.broken_text;
  }

  Connection& connection_;
  RequestReader& reader_;
};

bool is_quiet_end(const boost::system::error_code& ec) {
  return ec == beast_http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

void warn_failed(const Connection& connection, std::string_view text) {
  if (connection.idle_closed || connection.client_gone) return;
  KESTRO_WARN(kTarget, "HTTP/1.1 serve connection failed: {}", text);
}

// Reads and drops what the client sends until it ends its side or kRefusedDrainLimit is reached.
asio::awaitable<void> drop_client_bytes(Connection& connection) {
  char scratch[4096];
  for (std::size_t taken = 0; taken < kRefusedDrainLimit;) {
    auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(scratch), kAsTuple);
    if (ec) co_return;
    taken += n;
  }
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kGatewayTimeout =
    "HTTP/1.1 504 Gateway Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Answers a request that cannot be served as HTTP/1.1 with 400 (or `answer`) and ends the
// connection. What the client still sends is read and dropped for a moment (up to a bound) before
// the close: closing with unread bytes would reset the connection, and a reset can destroy the
// answer before the client has read it.
asio::awaitable<void> refuse_and_close(Connection& connection, std::string_view reason,
                                       std::string_view answer = kBadRequest) {
  using namespace asio::experimental::awaitable_operators;
  warn_failed(connection, reason);
  if (connection.idle_closed || !connection.stream.is_open()) co_return;
  auto [ec, n] = co_await asio::async_write(connection.stream, asio::buffer(answer), kAsTuple);
  if (!ec) {
    co_await connection.stream.shutdown_send();
    asio::steady_timer linger(co_await asio::this_coro::executor, kRefusedLingerTime);
    co_await (drop_client_bytes(connection) ||
              linger.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  connection.stream.close();
}

// Reads and drops the rest of a request body that nobody read, so that the next request can
// follow; false when there is more than kDrainLimit of it or reading fails.
asio::awaitable<bool> drain_request_body(Connection& connection, RequestReader& reader) {
  auto& parser = *reader.body;
  char scratch[4096];
  std::size_t drained = 0;
  if (reader.taken_unframed > 0) {
    // Part of the body went past the parser: the rest is dropped past it too.
    for (std::uint64_t left = *parser.content_length_remaining() - reader.taken_unframed;
         left > 0;) {
      if (drained > kDrainLimit) co_return false;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof(scratch)));
      auto [ec, n] =
          co_await connection.stream.async_read_some(asio::buffer(scratch, want), kAsTuple);
      if (ec) co_return false;
      drained += n;
      left -= n;
    }
    co_return true;
  }
  while (!parser.is_done()) {
    if (drained > kDrainLimit) co_return false;
    parser.lend(asio::buffer(scratch));
    auto [ec, n] = co_await read_body_some(connection.stream, reader.buffer, parser, kAsTuple);
    if (ec == beast_http::error::need_buffer) ec = {};
    if (ec) co_return false;
    drained += parser.written();
  }
  co_return true;
}

// Serves the request whose bytes are arriving: reads its head, runs it through the request
// service and writes the response. True when the connection can carry another request; `reader`
// is released when no pipelined bytes wait. A frame of its own, so that an idle connection's
// frames hold none of a request's state.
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
  request.head = take_head(head);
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
    request.body = Body(std::make_unique<ClientBody>(connection, *reader));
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
  if (connection.idle_closed || !connection.stream.is_open()) co_return false;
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

// A served connection between its requests is this record, its socket's wait for readability (a
// plain handler, no coroutine frame) and its place in its set's idle queue: no read buffer, no
// request state, no timer. Its requests run in a task of its own, started when a request's bytes
// arrive, which serves requests back to back while the next one's bytes are already there and ends
// when the connection would wait: an idle keep-alive connection holds no frame. Only touched on
// `executor` (its set's), which orders everything the connection does.
struct ServedConnectionState final : shared::ClientWatch,
                                     IdleEntry,
                                     std::enable_shared_from_this<ServedConnectionState> {
  ServedConnectionState(ProxyStream stream, ConnectionValues values,
                        std::shared_ptr<ServedConnections> connections);
  ~ServedConnectionState();

  // The watch on the client while its request waits on the server workload: one look at the
  // socket's first unread byte, which leaves it where it is (see ProxyStream::
  // async_peek_transport), waiting while there is nothing to read. No thread, no timer.
  void watch() override;
  void unwatch() override;

  // Its set, kept until the connection has ended.
  std::shared_ptr<ServedConnections> set;
  const asio::any_io_executor& executor;
  Connection connection;
  std::unique_ptr<RequestReader> reader;
  // Ends the request in progress, and with it the connection's task, for a close from outside.
  asio::cancellation_signal request_end;
  // The client watch in progress: its look at the socket ends with `watch_end`, and a look that
  // completes after its watch ended (a later generation) counts for nothing.
  std::uint64_t watch_generation = 0;
  asio::cancellation_signal watch_end;
  bool watching = false;
  // The stream's executor is the set's: a completion on the stream's runs where the connection's
  // work runs.
  bool stream_on_executor = false;
  char peeked = 0;
  bool in_request = false;
  // Told to close from outside: the end is quiet.
  bool closing = false;
  bool ended = false;
  // The watch found bytes of the client's next request waiting on the socket: the readiness that
  // told of them has been taken, so the next request starts without waiting for another.
  bool input_waiting = false;
  // The task ended because the connection waits for its next request, not because it ended.
  bool awaits_next = false;
};

// The connections of a set with one idle time-out, oldest last activity first: every append is at
// the clock's now, so the front is always the first to reach the time-out, and one alarm, set for
// it, is all the queue needs.
struct IdleQueue {
  IdleQueue(ServedConnections::Impl& set, std::uint64_t seconds)
      : set(set), seconds(seconds), timeout(core::representable_timeout(seconds)) {}
  ServedConnections::Impl& set;
  std::uint64_t seconds;
  // None: too long to count to; its connections are never closed for inactivity.
  std::optional<std::chrono::steady_clock::duration> timeout;
  IdleEntry* front = nullptr;
  IdleEntry* back = nullptr;
  // For the front's deadline (or an earlier front's: it then finds nothing due and is set again).
  std::unique_ptr<core::Clock::Alarm> alarm;

  void append(IdleEntry& entry) {
    entry.queue = this;
    entry.prev = back;
    entry.next = nullptr;
    (back ? back->next : front) = &entry;
    back = &entry;
  }
  void remove(IdleEntry& entry) {
    (entry.prev ? entry.prev->next : front) = entry.next;
    (entry.next ? entry.next->prev : back) = entry.prev;
    entry.queue = nullptr;
    entry.prev = entry.next = nullptr;
  }
};

}  // namespace

struct ServedConnections::Impl {
  Impl(asio::any_io_executor executor, std::shared_ptr<core::Clock> clock)
      : executor(std::move(executor)), clock(std::move(clock)) {}
  asio::any_io_executor executor;
  std::shared_ptr<core::Clock> clock;
  // Where the records of a set that serves many connections live (a worker's, made with its
  // first connection): thousands of them gone leave no heap page held. A set of one connection
  // has none: its record is an ordinary heap block, not a page of its own; and it ends when its
  // connection does, so the tunnel that the connection may become is not its member either.
  bool own_pages = true;
  // The tunnels that its connections became, each counted until it ends.
  std::list<shared::TunnelStop*> tunnels;
  std::shared_ptr<core::Slab> records;
  // One per time-out that its connections started with; usually one.
  std::vector<std::unique_ptr<IdleQueue>> queues;
  std::size_t count = 0;
  std::vector<std::function<void()>> when_empty;

  IdleQueue& queue_for(std::uint64_t seconds) {
    for (auto& queue : queues) {
      if (queue->seconds == seconds) return *queue;
    }
    return *queues.emplace_back(std::make_unique<IdleQueue>(*this, seconds));
  }
};

namespace {

void arm_idle_alarm(IdleQueue& queue);

ServedConnectionState::ServedConnectionState(ProxyStream stream, ConnectionValues values,
                                             std::shared_ptr<ServedConnections> connections)
    : set(std::move(connections)),
      executor(set->impl().executor),
      connection(std::move(stream), std::move(values)) {
  stream_on_executor = connection.stream.get_executor() == executor;
  ++set->impl().count;
}

// A connection that ends without finish() (its executor went away with its waits) leaves its set
// all the same.
ServedConnectionState::~ServedConnectionState() {
  if (queue) queue->remove(*this);
  if (!ended) --set->impl().count;
}

void idle_touch(IdleEntry& entry) {
  auto* queue = entry.queue;
  if (!queue || queue->back == &entry) return;
  queue->remove(entry);
  queue->append(entry);
}

// The client found gone while its request waited: the request is abandoned as a closed
// connection abandons it, and the client's descriptor is let go at once.
void client_gone(ServedConnectionState& state, const boost::system::error_code& ec) {
  auto& connection = state.connection;
  KESTRO_DEBUG(kTarget,
               "The client workload left while its request waited for the server workload ({}); "
               "the request is abandoned.",
               ec == asio::error::eof ? std::string("end of stream") : ec.message());
  connection.client_gone = true;
  connection.stream.close();
  if (state.in_request) state.request_end.emit(asio::cancellation_type::terminal);
}

void ServedConnectionState::watch() {
  if (watching || ended || closing || connection.idle_closed || !connection.stream.is_open()) {
    return;
  }
  // Bytes in hand above the socket (decrypted and not read yet) say the client is there.
  if (connection.stream.has_buffered_input()) return;
  watching = true;
  const auto generation = ++watch_generation;
  // The look holds the state, its byte and its signal until it completes, which the end of the
  // watch brings about at the latest.
  auto looked = [state = shared_from_this(), generation](const boost::system::error_code& ec,
                                                         std::size_t n) {
    // Data: the client is there and has sent more (a pipelined request), which stays unread for
    // the next request, even when the watch has ended since.
    const bool data = !ec && n > 0;
    if (data) state->input_waiting = true;
    if (state->watch_generation != generation || !state->watching) return;
    state->watching = false;
    if (data || ec == asio::error::operation_aborted || state->ended) return;
    client_gone(*state, ec ? ec : asio::error::eof);
  };
  // A worker's connection runs on its stream's executor, where the look completes anyway: only
  // a set on another executor (a strand) binds the look to its own.
  if (stream_on_executor) {
    connection.stream.async_peek_transport(
        peeked, asio::bind_cancellation_slot(watch_end.slot(), std::move(looked)));
  } else {
    connection.stream.async_peek_transport(
        peeked, asio::bind_cancellation_slot(watch_end.slot(),
                                             asio::bind_executor(executor, std::move(looked))));
  }
}

void ServedConnectionState::unwatch() {
  if (!watching) return;
  watching = false;
  ++watch_generation;
  watch_end.emit(asio::cancellation_type::all);
}

// One of the set's connections or tunnels has ended.
void leave(ServedConnections::Impl& set) {
  if (--set.count == 0 && !set.when_empty.empty()) {
    // Never inline: the owner may let go of everything the caller still stands on.
    for (auto& done : std::exchange(set.when_empty, {})) asio::post(set.executor, std::move(done));
  }
}

void finish(const std::shared_ptr<ServedConnectionState>& state) {
  if (state->ended) return;
  state->ended = true;
  if (auto* queue = state->queue) {
    queue->remove(*state);
    // A set with no connection left holds no timer.
    if (!queue->front) queue->alarm.reset();
  }
  leave(state->set->impl());
}

std::shared_ptr<shared::TunnelStop> tunnel_stop_for(Connection& connection) {
  const auto& state = static_cast<ServedConnectionState&>(*connection.idle);
  const auto& set = state.set;
  auto& impl = set->impl();
  if (!impl.own_pages) return std::make_shared<shared::TunnelStop>();
  // Counted from now: the connection leaves the set only once the handover is done.
  ++impl.count;
  const auto at = impl.tunnels.insert(impl.tunnels.end(), nullptr);
  // The tunnel ends on the set's executor, its connection's (or with it, when that goes first).
  auto stop = std::make_shared<shared::TunnelStop>([set, at] {
    auto& impl = set->impl();
    impl.tunnels.erase(at);
    leave(impl);
  });
  *at = stop.get();
  // Told to close while its CONNECT was answered: the tunnel starts stopped.
  if (state.closing) stop->request();
  return stop;
}

// Whether the connection may take another request: not told to close, not closed for
// inactivity, its stream still open.
bool may_continue(const ServedConnectionState& state) {
  return !state.ended && !state.closing && !state.connection.idle_closed &&
         state.connection.stream.is_open();
}

// Pipelined bytes, or bytes that a layer above the socket holds, are a request already.
bool request_waiting(ServedConnectionState& state) {
  return state.reader || state.connection.stream.has_buffered_input() ||
         std::exchange(state.input_waiting, false);
}

// Where a request ends, whichever way: nothing of it is left watching.
void end_request(ServedConnectionState& state) {
  state.in_request = false;
  state.unwatch();
  // What cancelled the watch is of no use between requests: its memory goes back to the
  // thread's cache, and the next request takes it from there.
  state.watch_end.slot().clear();
}

// The connection's task while it has requests to serve: each in a frame of its own (freed when
// the request ends), back to back while the next one's bytes are already there. Where the next
// request would have to be waited for, the task ends and the connection waits without it, so that
// a keep-alive connection between its requests keeps no frame.
asio::awaitable<void> serve_requests(std::shared_ptr<ServedConnectionState> shared_state) {
  auto& state = *shared_state;
  for (;;) {
    if (!state.reader) state.reader = reader_pool.take();
    state.input_waiting = false;
    state.in_request = true;
    const bool again = co_await serve_one_request(state.connection, state.reader);
    end_request(state);
    if (!again || !may_continue(state)) co_return;
    if (request_waiting(state)) continue;
    state.awaits_next = true;
    co_return;
  }
}

void await_next_request(std::shared_ptr<ServedConnectionState> state);

// Starts the connection's task; a close from outside cancels the request in progress through
// `request_end`.
void start_requests(std::shared_ptr<ServedConnectionState> state) {
  auto& self = *state;
  // Made before the handler takes `state`.
  auto task = serve_requests(state);
  asio::co_spawn(
      self.executor, std::move(task),
      asio::bind_cancellation_slot(
          self.request_end.slot(), [state = std::move(state)](std::exception_ptr failure) mutable {
            // Run after the spawn has let go of the cancellation signal, which the state holds.
            auto executor = state->executor;
            asio::post(executor, [state = std::move(state), failure]() mutable {
              end_request(*state);
              state->request_end.slot().clear();
              if (failure) {
                try {
                  std::rethrow_exception(failure);
                } catch (const std::exception& error) {
                  // An unexpected failure of the HTTP library, or the end of a request that a
                  // close abandoned.
                  if (!state->closing) warn_failed(state->connection, error.what());
                } catch (...) {
                }
              }
              if (!failure && std::exchange(state->awaits_next, false)) {
                await_next_request(std::move(state));
              } else {
                finish(state);
              }
            });
          }));
}

// The connection between its requests: a record and its socket's wait for readability (a plain
// handler, no coroutine frame).
void await_next_request(std::shared_ptr<ServedConnectionState> state) {
  if (state->ended) return;
  if (!may_continue(*state)) {
    finish(state);
    return;
  }
  if (request_waiting(*state)) {
    start_requests(std::move(state));
    return;
  }
  auto& stream = state->connection.stream;
  auto executor = state->executor;
  stream.async_wait_transport_readable(asio::bind_executor(
      executor, [state = std::move(state)](const boost::system::error_code& ec) mutable {
        if (state->ended) return;
        if (ec || state->closing) {
          if (ec && !state->closing && !is_quiet_end(ec))
            warn_failed(state->connection, ec.message());
          finish(state);
          return;
        }
        start_requests(std::move(state));
      }));
}

// Closes the connection once its last request started at least the idle time-out ago: a request
// in progress is abandoned then, its reads and writes on the client connection fail and it gets no
// response.
void idle_close(ServedConnectionState& state, std::uint64_t seconds) {
  auto& connection = state.connection;
  KESTRO_WARN(kTarget, "Closing persistent HTTP/1.1 connection after inactivity of {} seconds.",
              seconds);
  connection.idle_closed = true;
  connection.stream.close();
  // What the request waits for elsewhere (the server workload) is abandoned too.
  if (state.in_request) state.request_end.emit(asio::cancellation_type::terminal);
}

// Closes the connections of the queue whose time-out has passed, front first, and sets the alarm
// for the next: one second after the moment the new front's time-out could pass.
void sweep_idle(IdleQueue& queue) {
  const auto now = queue.set.clock->steady_now();
  while (queue.front) {
    auto state = static_cast<ServedConnectionState*>(queue.front)->shared_from_this();
    if (state->ended) {
      queue.remove(*state);
      continue;
    }
    if (now - state->connection.last_activity.at < *queue.timeout) break;
    queue.remove(*state);
    idle_close(*state, queue.seconds);
  }
  arm_idle_alarm(queue);
}

void arm_idle_alarm(IdleQueue& queue) {
  if (!queue.front || !queue.timeout) {
    queue.alarm.reset();
    return;
  }
  const auto& front = static_cast<ServedConnectionState&>(*queue.front);
  const auto deadline =
      front.connection.last_activity.at + *queue.timeout + std::chrono::seconds(1);
  // The alarm goes with the queue, which outlives it: it never fires for a queue that is gone.
  queue.alarm =
      queue.set.clock->alarm_at(deadline, queue.set.executor, [&queue] { sweep_idle(queue); });
}

std::shared_ptr<ServedConnectionState> make_state(ProxyStream stream, ConnectionValues values,
                                                  std::shared_ptr<ServedConnections> connections) {
  auto& set = connections->impl();
  values.clock = set.clock;
  std::shared_ptr<ServedConnectionState> state;
  if (set.own_pages) {
    if (!set.records) set.records = std::make_shared<core::Slab>();
    state = std::allocate_shared<ServedConnectionState>(
        core::SlabAllocator<ServedConnectionState>(set.records), std::move(stream),
        std::move(values), std::move(connections));
  } else {
    state = std::make_shared<ServedConnectionState>(std::move(stream), std::move(values),
                                                    std::move(connections));
  }
  auto& connection = state->connection;
  connection.request_state.client_watch = state.get();
  connection.idle = state.get();
  connection.last_activity.at = set.clock->steady_now();
  auto& queue = set.queue_for(types::resolve_http_idle_timeout(*types::current_agent_proxy_args()));
  queue.append(*state);
  // The first of the queue sets its alarm; a later one is behind it.
  if (!queue.alarm) arm_idle_alarm(queue);
  return state;
}

void start(std::shared_ptr<ServedConnectionState> state) { await_next_request(std::move(state)); }

void close_served(const std::shared_ptr<ServedConnectionState>& state) {
  if (state->ended || state->closing) return;
  state->closing = true;
  if (state->in_request) {
    state->request_end.emit(asio::cancellation_type::terminal);
  } else {
    // The wait for the next request ends with an error, and with it the connection.
    state->connection.stream.close();
  }
}

ConnectionValues connection_values(const ConnectionServices& services,
                                   asio::ip::tcp::endpoint client_socket_addr,
                                   std::uint16_t proxy_port) {
  ConnectionValues values;
  values.services = &services;
  values.client_socket_addr = client_socket_addr;
  values.proxy_port = proxy_port;
  values.connection_id = core::uuid_v4();
  values.event_queue = services.event_queue;
  return values;
}

}  // namespace

ServedConnections::ServedConnections(asio::any_io_executor executor,
                                     std::shared_ptr<core::Clock> clock)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(clock))) {}

ServedConnections::~ServedConnections() = default;

void ServedConnections::close_all() {
  for (auto& queue : impl_->queues) {
    for (auto* entry = queue->front; entry;) {
      auto& state = static_cast<ServedConnectionState&>(*entry);
      // Closing never ends a connection inline, but the next is taken first all the same.
      entry = entry->next;
      close_served(state.shared_from_this());
    }
  }
  // Nor does a stop end a tunnel inline.
  for (auto at = impl_->tunnels.begin(); at != impl_->tunnels.end();) (*at++)->request();
}

const asio::any_io_executor& ServedConnections::executor() const { return impl_->executor; }

std::size_t ServedConnections::size() const { return impl_->count; }

void ServedConnections::when_empty(std::function<void()> done) {
  if (impl_->count == 0) {
    asio::post(impl_->executor, std::move(done));
    return;
  }
  impl_->when_empty.push_back(std::move(done));
}

void ServedConnectionHandle::close() const {
  if (auto state = state_.lock())
    close_served(std::static_pointer_cast<ServedConnectionState>(state));
}

ServedConnectionHandle start_http_connection(const std::shared_ptr<ServedConnections>& connections,
                                             const ConnectionServices& services, ProxyStream stream,
                                             asio::ip::tcp::endpoint client_socket_addr,
                                             std::uint16_t proxy_port) {
  auto state = make_state(std::move(stream),
                          connection_values(services, client_socket_addr, proxy_port), connections);
  ServedConnectionHandle handle(state);
  start(std::move(state));
  return handle;
}

ServedConnectionHandle start_http_connection(const ConnectionServices& services, ProxyStream stream,
                                             asio::ip::tcp::endpoint client_socket_addr,
                                             std::uint16_t proxy_port,
                                             std::function<void()> on_end) {
  // A set of its own, whose end is the connection's.
  auto connections = std::make_shared<ServedConnections>(stream.get_executor());
  connections->impl().own_pages = false;
  auto handle = start_http_connection(connections, services, std::move(stream), client_socket_addr,
                                      proxy_port);
  if (on_end) connections->when_empty(std::move(on_end));
  return handle;
}

asio::awaitable<void> serve_http_connection(const ConnectionServices& services, ProxyStream stream,
                                            asio::ip::tcp::endpoint client_socket_addr,
                                            std::uint16_t proxy_port) {
  // Not a coroutine itself: the connection's work is one frame less.
  return serve_connection_with_upgrades(std::move(stream),
                                        connection_values(services, client_socket_addr, proxy_port),
                                        core::system_clock());
}

asio::awaitable<void> serve_connection_with_upgrades(ProxyStream stream, ConnectionValues values) {
  return serve_connection_with_upgrades(std::move(stream), std::move(values), core::system_clock());
}

asio::awaitable<void> serve_connection_with_upgrades(ProxyStream stream, ConnectionValues values,
                                                     std::shared_ptr<core::Clock> clock) {
  // The caller's executor (a strand, where the context has several threads) orders the
  // connection's work; the connection is a set of its own on it.
  auto connections =
      std::make_shared<ServedConnections>(co_await asio::this_coro::executor, std::move(clock));
  connections->impl().own_pages = false;
  auto state = make_state(std::move(stream), std::move(values), connections);
  // Completes when the connection has ended; a cancellation of the caller closes it.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, std::shared_ptr<ServedConnectionState> state,
         std::shared_ptr<ServedConnections> connections) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr(state)](asio::cancellation_type) {
            if (auto state = weak.lock()) close_served(state);
          });
        }
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        connections->when_empty([shared_handler, slot]() mutable {
          if (slot.is_connected()) slot.clear();
          std::move (*shared_handler)();
        });
        start(std::move(state));
      },
      asio::use_awaitable, std::move(state), std::move(connections));
}

}  // namespace kestro::proxy::protocols::http
