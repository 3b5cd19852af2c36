#include "kestro/proxy/protocols/http/client_body.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>

#include "kestro/proxy/protocols/http/message_io.hpp"

namespace kestro::proxy::protocols::http {
namespace detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

// The request body left unread when the response is written that is read and dropped to keep the
// connection; a longer rest closes it.
constexpr std::size_t kDrainLimit = 64 * 1024;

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

}  // namespace

std::unique_ptr<BodySource> client_body(Connection& connection, RequestReader& reader) {
  return std::make_unique<ClientBody>(connection, reader);
}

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

}  // namespace detail
}  // namespace kestro::proxy::protocols::http
