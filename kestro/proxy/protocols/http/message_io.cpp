#include "kestro/proxy/protocols/http/message_io.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <memory>
#include <type_traits>

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;
namespace asio = boost::asio;

std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string progress_timed_out_text(std::chrono::steady_clock::duration limit) {
  return "operation timed out after " + duration_text(limit) + " without progress";
}

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::deferred);
// Pieces of a streamed body: large enough that a big body costs few system calls. A body whose
// bytes pass through the parser comes in pieces of at most what one read of the parser gives
// (64 KiB); one moved from stream to stream is read in pieces of up to 256 KiB.
constexpr std::size_t kPieceSize = 64 * 1024;
constexpr std::size_t kUnframedPieceSize = 256 * 1024;

void arm(shared::ProxyStream& stream, const ProgressLimit& limit) {
  if (limit) stream.expires_after(*limit);
}

core::Unexpected<core::Error> write_failure(const boost::system::error_code& ec,
                                            const ProgressLimit& limit) {
  if (ec == boost::beast::error::timeout) {
    return core::fail(limit ? progress_timed_out_text(*limit) : "operation timed out");
  }
  return core::fail(ec.message());
}

// A message's head in one piece, so that it leaves in one iovec, together with the first body
// bytes, rather than one per field. Its memory comes from the thread's recycled blocks, which a
// usual head fits, so that it costs no allocation of its own.
class HeadBytes {
 public:
  HeadBytes() = default;
  HeadBytes(const HeadBytes&) = delete;
  HeadBytes& operator=(const HeadBytes&) = delete;
  ~HeadBytes() {
    if (data_ != nullptr) Allocator().deallocate(data_, size_);
  }

  template <class Buffers>
  void assign(const Buffers& buffers) {
    size_ = asio::buffer_size(buffers);
    offset_ = 0;
    data_ = Allocator().allocate(size_);
    asio::buffer_copy(asio::buffer(data_, size_), buffers);
  }
  bool done() const { return offset_ == size_; }
  asio::const_buffer rest() const { return asio::const_buffer(data_ + offset_, size_ - offset_); }
  void consume(std::size_t n) { offset_ += n; }

 private:
  using Allocator = asio::recycling_allocator<char>;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
};

// Moves the head of the message that `serializer` writes into `head`; the serializer goes on
// with the body.
template <bool isRequest>
boost::system::error_code take_head(
    beast_http::serializer<isRequest, beast_http::buffer_body>& serializer, HeadBytes& head) {
  serializer.split(true);
  boost::system::error_code ec;
  std::size_t size = 0;
  serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
    head.assign(buffers);
    size = asio::buffer_size(buffers);
  });
  if (!ec) serializer.consume(size);
  return ec;
}

// The most pieces one write takes; a body step of the serializer has fewer.
constexpr std::size_t kWritePieces = 16;

// A buffer sequence over the first `count` of `pieces`.
struct WritePieces {
  const asio::const_buffer* first;
  std::size_t count;
  const asio::const_buffer* begin() const { return first; }
  const asio::const_buffer* end() const { return first + count; }
};

// Writes what is left of `head`, followed (unless `head_only`) by what `serializer` has until
// its current body piece is out, each write of the stream within `limit`: a peer that takes the
// bytes slowly but steadily is not cut off, one that stops taking them is. The head and the
// piece share a write. need_buffer when the piece is out and the body has more.
template <bool isRequest>
asio::awaitable<boost::system::error_code> write_some_within(
    shared::ProxyStream& out,
    beast_http::serializer<isRequest, beast_http::buffer_body>& serializer, HeadBytes& head,
    bool head_only, ProgressLimit limit) {
  while (!head.done() || (!head_only && !serializer.is_done())) {
    std::array<asio::const_buffer, kWritePieces> pieces;
    std::size_t count = 0;
    if (!head.done()) pieces[count++] = head.rest();
    if (!head_only && !serializer.is_done()) {
      boost::system::error_code ec;
      serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (const asio::const_buffer piece : boost::beast::buffers_range_ref(buffers)) {
          // What does not fit goes in the next write.
          if (count == pieces.size()) break;
          if (piece.size() > 0) pieces[count++] = piece;
        }
      });
      // The head goes out even when the body has no piece yet.
      if (ec && !(ec == beast_http::error::need_buffer && !head.done())) co_return ec;
      if (count == 0) {
        // An empty step of the serializer: nothing to write, but it has to be passed.
        serializer.consume(0);
        continue;
      }
    }
    arm(out, limit);
    auto [ec, n] = co_await out.async_write_some(WritePieces{pieces.data(), count}, kAsTuple);
    if (ec) co_return ec;
    const std::size_t of_head = std::min(n, head.rest().size());
    head.consume(of_head);
    if (n > of_head) serializer.consume(n - of_head);
  }
  co_return boost::system::error_code{};
}

// Client workloads get every field name in lower case, whether the server workload wrote it in
// another case or the engine set it itself: a name's case carries no meaning, and one spelling
// keeps the engine's answers and the server workloads' alike. The names are rewritten where they
// are stored, which keeps the fields' order and their case-blind index as they were.
void lower_case_field_names(beast_http::fields& fields) {
  for (const auto& field : fields) {
    const auto name = field.name_string();
    // The storage belongs to `fields`, which is not const; only the view of it is.
    auto* bytes = const_cast<char*>(name.data());
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (bytes[i] >= 'A' && bytes[i] <= 'Z') bytes[i] = static_cast<char>(bytes[i] - 'A' + 'a');
    }
  }
}

// The piece for a body that passes through the parser: no larger than the length the head
// announces, so that a small body takes a small buffer.
template <bool isRequest>
std::size_t piece_size_for(const beast_http::message<isRequest, beast_http::buffer_body>& message) {
  if (message.chunked() || !message.has_content_length()) return kPieceSize;
  const std::string_view text = message[beast_http::field::content_length];
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size()) return kPieceSize;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, kPieceSize));
}

// Moves the unframed rest of `body` from its stream to `out` as it is, piece by piece through one
// buffer: every piece is read once and written once, with no parser or serializer in between.
// The bytes and their order are those that read_some would have given.
asio::awaitable<core::Result<void>> move_unframed_rest(shared::ProxyStream& out, Body& body,
                                                       UnframedRest rest, ProgressLimit limit) {
  std::unique_ptr<char[]> piece;
  const std::size_t piece_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(rest.size, kUnframedPieceSize));
  if (piece_size > 0) piece.reset(new char[piece_size]);
  for (std::uint64_t left = rest.size; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_size));
    if (rest.limit) rest.stream->expires_after(*rest.limit);
    auto [rec, n] =
        co_await rest.stream->async_read_some(asio::buffer(piece.get(), want), kAsTuple);
    if (rec || n == 0) {
      // The message ends early: what the parser would have called it.
      if (rec == asio::error::eof || (!rec && n == 0)) rec = beast_http::error::partial_message;
      co_return core::unexpected(body.unframed_failed(rec));
    }
    body.took_unframed(n);
    left -= n;
    for (std::size_t sent = 0; sent < n;) {
      arm(out, limit);
      auto [wec, w] =
          co_await out.async_write_some(asio::buffer(piece.get() + sent, n - sent), kAsTuple);
      if (wec) co_return write_failure(wec, limit);
      sent += w;
    }
  }
  co_return core::Result<void>{};
}

// Settles how a response goes to the client workload (see write_response) and returns whether
// the connection may carry another request afterwards.
bool settle_response(beast_http::response<beast_http::buffer_body>& message, const Body& body,
                     const ResponseWriting& how) {
  message.version(11);
  bool keep_alive = how.keep_alive;
  if (beast_http::token_list(message[beast_http::field::connection]).exists("close")) {
    keep_alive = false;
  }
  if (!how.client_http11 && message.chunked()) {
    // The body is ended by closing the connection instead.
    message.chunked(false);
    keep_alive = false;
  }
  if (how.has_body && body.is_streaming() && !body.is_replaced() && !message.has_content_length() &&
      !message.chunked()) {
    if (how.client_http11) {
      message.chunked(true);
    } else {
      keep_alive = false;
    }
  }
  message.keep_alive(keep_alive);
  return keep_alive;
}

// What writing a message ends with: for a request nothing more; for a response whether the
// connection may carry another request.
template <bool isRequest>
using Written = core::Result<std::conditional_t<isRequest, void, bool>>;

// Writes `head` and `body` as write_request and write_response say. One coroutine for the whole
// message: the public functions hand it on without a frame of their own.
template <bool isRequest>
asio::awaitable<Written<isRequest>> write_message(shared::ProxyStream& out,
                                                  beast_http::header<isRequest> received_head,
                                                  Body& body, ResponseWriting how,
                                                  ProgressLimit limit) {
  beast_http::message<isRequest, beast_http::buffer_body> message(std::move(received_head));
  bool keep_alive = true;
  if constexpr (!isRequest) keep_alive = settle_response(message, body, how);
  const bool has_body = how.has_body;
  bool* const started = how.started;
  if (body.is_replaced() && has_body) message.content_length(body.bytes().size());
  // Toward the server workload the names keep the case they have.
  if constexpr (!isRequest) lower_case_field_names(message.base());
  beast_http::serializer<isRequest, beast_http::buffer_body> serializer(message);
  HeadBytes head;
  if (const auto ec = take_head(serializer, head)) co_return write_failure(ec, limit);

  if (!has_body) {
    if (started != nullptr) *started = true;
    const auto ec = co_await write_some_within(out, serializer, head, true, limit);
    if (ec) co_return write_failure(ec, limit);
    if constexpr (isRequest) {
      co_return Written<isRequest>{};
    } else {
      co_return keep_alive;
    }
  }

  // The head goes out together with the first piece of the body, and the last piece says it is
  // the last: a small message costs one write.
  std::unique_ptr<char[]> piece;
  std::size_t piece_size = 0;
  while (!serializer.is_done()) {
    auto& pending = message.body();
    std::size_t from_memory = 0;
    // Once the head is out, a body whose length the head announces and whose rest lies unframed
    // on its stream goes from stream to stream; the serializer then only ends the message.
    if (serializer.is_header_done() && !message.chunked() && message.has_content_length() &&
        body.bytes().empty()) {
      if (const auto rest = body.unframed_rest()) {
        // One buffer at a time: that of the pieces before is not needed any more.
        piece.reset();
        // The head goes first, on its own: the body's bytes come straight from the other stream.
        if (started != nullptr) *started = true;
        if (!head.done()) {
          const auto ec = co_await write_some_within(out, serializer, head, true, limit);
          if (ec) co_return write_failure(ec, limit);
        }
        auto moved = co_await move_unframed_rest(out, body, *rest, limit);
        if (!moved) co_return core::unexpected(std::move(moved).error());
        pending.data = nullptr;
        pending.size = 0;
        pending.more = false;
        const auto ec = co_await write_some_within(out, serializer, head, false, limit);
        if (ec && ec != beast_http::error::need_buffer) co_return write_failure(ec, limit);
        continue;
      }
    }
    if (!body.bytes().empty()) {
      // The bytes in memory go out as they are, without a copy.
      const auto bytes = body.bytes();
      pending.data = const_cast<char*>(bytes.data());
      pending.size = from_memory = bytes.size();
      pending.more = body.is_streaming();
    } else {
      if (!piece) {
        piece_size = piece_size_for(message);
        piece.reset(new char[piece_size]);
      }
      // Bytes already read with the head need no suspension to be taken.
      const auto into = asio::buffer(piece.get(), piece_size);
      auto read = body.read_now(into);
      if (!read && !head.done()) {
        // The head does not wait for the body: the next hop may answer it before the body comes
        // (a refusal, or the "100 Continue" its sender waits for).
        if (started != nullptr) *started = true;
        const auto ec = co_await write_some_within(out, serializer, head, true, limit);
        if (ec) co_return write_failure(ec, limit);
      }
      if (!read) read = co_await body.read_some(into);
      if (!*read) co_return core::unexpected(std::move(*read).error());
      std::size_t got = **read;
      // A read gives at most one step of the peer's framing (one chunk of a chunked body), yet
      // the bytes behind it may already be here: they join the piece, which then costs one write
      // however the peer cut the body. Only what is here is taken; a peer that sends slowly gets
      // each piece forwarded as it comes. A failure is the body's to keep: what came before it
      // goes out, and the next read reports it.
      while (got != 0 && got < piece_size && body.is_streaming()) {
        auto more = body.read_now(asio::buffer(piece.get() + got, piece_size - got));
        if (!more || !*more || **more == 0) break;
        got += **more;
      }
      pending.data = got == 0 ? nullptr : piece.get();
      pending.size = got;
      pending.more = got != 0 && body.is_streaming();
    }
    if (started != nullptr) *started = true;
    const auto ec = co_await write_some_within(out, serializer, head, false, limit);
    if (ec && ec != beast_http::error::need_buffer) co_return write_failure(ec, limit);
    // A write takes the whole piece before it asks for the next one (Beast leaves the piece's
    // pointer and size as they were).
    if (from_memory > 0) body.consume(from_memory);
  }
  if constexpr (isRequest) {
    co_return Written<isRequest>{};
  } else {
    co_return keep_alive;
  }
}

// A status line without the space before its (empty) reason phrase, "HTTP/1.1 200": common
// servers send it and common clients read it. The parser wants the space, so it is put in.
void complete_bare_status_line(boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view read(static_cast<const char*>(data.data()), data.size());
  const std::size_t end = read.find("\r\n");
  if (end != 12 || !read.starts_with("HTTP/1.") || read[8] != ' ') return;
  for (std::size_t at = 9; at < 12; ++at) {
    if (read[at] < '0' || read[at] > '9') return;
  }
  std::string completed(read);
  completed.insert(end, " ");
  buffer.consume(buffer.size());
  const auto room = buffer.prepare(completed.size());
  asio::buffer_copy(room, asio::buffer(completed));
  buffer.commit(completed.size());
}

}  // namespace

void ChunkLineGuard::operator()(std::uint64_t /*size*/, boost::beast::string_view extensions,
                                boost::beast::error_code& ec) {
  // The line holds at least one digit besides its extensions.
  if (extensions.size() + 1 > kChunkLineLimit) {
    exceeded = true;
    ec = beast_http::error::bad_chunk_extension;
  }
}

std::string read_failure_text(const boost::beast::error_code& ec, const ChunkLineGuard& guard,
                              bool in_head) {
  if (ec == beast_http::error::header_limit ||
      (in_head && ec == beast_http::error::buffer_overflow)) {
    return "message head exceeds " + std::to_string(kHeaderLimit) + " bytes";
  }
  if (guard.exceeded) {
    return "chunk size line exceeds " + std::to_string(kChunkLineLimit) + " bytes";
  }
  if (ec == beast_http::error::buffer_overflow) {
    return "chunk size line or trailer section exceeds " + std::to_string(kReadAheadLimit) +
           " bytes";
  }
  return ec.message();
}

template <bool isRequest>
asio::awaitable<boost::beast::error_code> read_message_head(
    shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
    beast_http::parser<isRequest, beast_http::buffer_body>& parser,
    bool (*may_begin)(std::string_view first_bytes), ProgressLimit limit) {
  std::size_t consumed = 0;
  while (true) {
    if (buffer.size() > 0) {
      const auto data = buffer.data();
      if (may_begin != nullptr && !parser.got_some() &&
          !may_begin(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
        co_return beast_http::error::bad_method;
      }
      if constexpr (!isRequest) {
        // The parser reads the head only once all of it is there.
        if (consumed == 0) complete_bare_status_line(buffer);
      }
      boost::beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      consumed += used;
      if (ec && ec != beast_http::error::need_more) co_return ec;
      if (parser.is_header_done()) {
        if (consumed > kHeaderLimit) co_return beast_http::error::header_limit;
        co_return boost::beast::error_code{};
      }
      // What is parsed and what waits count together.
      if (consumed + buffer.size() >= kHeaderLimit) co_return beast_http::error::header_limit;
    }
    const std::size_t room = boost::beast::read_size(buffer, 65536);
    if (room == 0) co_return beast_http::error::header_limit;
    arm(stream, limit);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), kAsTuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (buffer.size() == 0 && !parser.got_some()) co_return beast_http::error::end_of_stream;
      co_return beast_http::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

template asio::awaitable<boost::beast::error_code> read_message_head<true>(
    shared::ProxyStream&, boost::beast::flat_buffer&,
    beast_http::parser<true, beast_http::buffer_body>&, bool (*)(std::string_view), ProgressLimit);
template asio::awaitable<boost::beast::error_code> read_message_head<false>(
    shared::ProxyStream&, boost::beast::flat_buffer&,
    beast_http::parser<false, beast_http::buffer_body>&, bool (*)(std::string_view), ProgressLimit);

bool is_message_fault(const boost::beast::error_code& ec) {
  // Beast's own HTTP errors, but for those that only say the stream ended or wants more.
  if (ec.category() != beast_http::make_error_code(beast_http::error::end_of_stream).category()) {
    return false;
  }
  return ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message &&
         ec != beast_http::error::need_buffer && ec != beast_http::error::need_more;
}

bool response_has_body(beast_http::verb method, unsigned status) {
  if (method == beast_http::verb::head) return false;
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

asio::awaitable<core::Result<void>> write_request(shared::ProxyStream& out,
                                                  beast_http::request_header<>&& head, Body& body,
                                                  ProgressLimit limit) {
  return write_message<true>(out, std::move(head), body, ResponseWriting{}, limit);
}

asio::awaitable<core::Result<bool>> write_response(shared::ProxyStream& out,
                                                   beast_http::response_header<>&& head, Body& body,
                                                   ResponseWriting how, ProgressLimit limit) {
  return write_message<false>(out, std::move(head), body, how, limit);
}

}  // namespace kestro::proxy::protocols::http
