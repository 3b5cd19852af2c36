#include "kestro/proxy/protocols/http/message_writing.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "kestro/proxy/protocols/http/duration_text.hpp"
#include "kestro/proxy/protocols/http/stream_operation_steps.hpp"

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;
namespace asio = boost::asio;

namespace {

using detail::arm;
using detail::cancelled_failure;
using detail::compose_on;
using detail::disarm;

// Pieces of a streamed body: large enough that a big body costs few system calls. A body whose
// bytes pass through the parser comes in pieces of at most what one read of the parser gives
// (64 KiB); one moved from stream to stream is read in pieces of up to 256 KiB.
constexpr std::size_t kPieceSize = 64 * 1024;
constexpr std::size_t kUnframedPieceSize = 256 * 1024;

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

  void assign(const MessageHead& head, bool lower_case_names = false) {
    size_ = head.wire_size();
    offset_ = 0;
    data_ = Allocator().allocate(size_);
    head.put_wire(data_, lower_case_names);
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

// The body's steps of a message whose head goes out as HeadBytes. A chunked body takes Beast's
// serializer, which frames each piece; any other body goes out piece by piece as the body holds
// it, the steps Beast's serializer takes for it but without its buffer sequences. The calls are
// the serializer's: next() shows the current piece (need_buffer when the body has none yet and
// more to come), consume() takes bytes of it.
template <bool isRequest>
class BodySteps {
 public:
  using Message = beast_http::message<isRequest, beast_http::buffer_body>;

  // Settles on the framing `message` has now; its head is written elsewhere.
  boost::system::error_code start(Message& message) {
    body_ = &message.body();
    if (!message.chunked()) return {};
    auto& serializer = chunked_.emplace(message);
    // The serializer's head is passed over: the head written in its place is the message's.
    serializer.split(true);
    boost::system::error_code ec;
    std::size_t head_size = 0;
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      head_size = boost::beast::buffer_bytes(buffers);
    });
    if (ec) return ec;
    serializer.consume(head_size);
    if (!serializer.is_header_done()) return asio::error::invalid_argument;
    return {};
  }

  bool is_done() const { return chunked_ ? chunked_->is_done() : done_; }
  // The message is chunked (as it was when its writing started, which does not change it).
  bool chunked() const { return chunked_.has_value(); }

  template <class Visit>
  void next(boost::system::error_code& ec, Visit&& visit) {
    if (chunked_) return chunked_->next(ec, std::forward<Visit>(visit));
    ec = {};
    if (!has_piece_) {
      // A piece once shown is not shown again: the body must be given the next one (or be told
      // it has ended) first.
      if (shown_ || body_->data == nullptr) {
        shown_ = false;
        if (body_->more) {
          ec = beast_http::error::need_buffer;
        } else {
          done_ = true;
        }
        return;
      }
      shown_ = true;
      has_piece_ = true;
      piece_ = asio::const_buffer(body_->data, body_->size);
      more_ = body_->more;
    }
    visit(ec, piece_);
  }

  void consume(std::size_t n) {
    if (chunked_) return chunked_->consume(n);
    piece_ += n;
    if (piece_.size() > 0) return;
    has_piece_ = false;
    if (!more_) done_ = true;
  }

 private:
  std::optional<beast_http::serializer<isRequest, beast_http::buffer_body>> chunked_;
  const beast_http::buffer_body::value_type* body_ = nullptr;
  asio::const_buffer piece_;
  bool has_piece_ = false;
  bool shown_ = false;
  bool more_ = false;
  bool done_ = false;
};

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
// piece share a write. need_buffer when the piece is out and the body has more. `pieces` holds
// the buffers of the write in flight, and outlives it. Completes with (cancelled, ec).
template <bool isRequest>
struct WriteSomeWithin {
  shared::ProxyStream* out;
  BodySteps<isRequest>* serializer;
  HeadBytes* head;
  std::array<asio::const_buffer, kWritePieces>* pieces;
  bool head_only;
  ProgressLimit limit;
  shared::ConnectionDeadline* deadline;
  bool writing = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (writing) {
      writing = false;
      disarm(limit, deadline, ec);
      if (ec) return self.complete(boost::system::error_code{}, ec);
      const std::size_t of_head = std::min(n, head->rest().size());
      head->consume(of_head);
      if (n > of_head) serializer->consume(n - of_head);
    }
    while (!head->done() || (!head_only && !serializer->is_done())) {
      std::size_t count = 0;
      if (!head->done()) (*pieces)[count++] = head->rest();
      if (!head_only && !serializer->is_done()) {
        serializer->next(ec, [&](boost::system::error_code&, const auto& buffers) {
          for (const asio::const_buffer piece : boost::beast::buffers_range_ref(buffers)) {
            // What does not fit goes in the next write.
            if (count == pieces->size()) break;
            if (piece.size() > 0) (*pieces)[count++] = piece;
          }
        });
        // The head goes out even when the body has no piece yet.
        if (ec && !(ec == beast_http::error::need_buffer && !head->done())) {
          return self.complete(boost::system::error_code{}, ec);
        }
        ec = {};
        if (count == 0) {
          // An empty step of the serializer: nothing to write, but it has to be passed.
          serializer->consume(0);
          continue;
        }
      }
      if (self.cancelled() != asio::cancellation_type::none) {
        return self.complete(cancelled_failure(), boost::system::error_code{});
      }
      arm(*out, limit, deadline);
      writing = true;
      out->async_write_some(WritePieces{pieces->data(), count}, std::move(self));
      return;
    }
    self.complete(boost::system::error_code{}, boost::system::error_code{});
  }
};

template <bool isRequest, class Token>
auto write_some_within(shared::ProxyStream& out, BodySteps<isRequest>& serializer, HeadBytes& head,
                       std::array<asio::const_buffer, kWritePieces>& pieces, bool head_only,
                       ProgressLimit limit, shared::ConnectionDeadline* deadline, Token&& token) {
  return asio::async_compose<Token, void(boost::system::error_code, boost::system::error_code)>(
      WriteSomeWithin<isRequest>{&out, &serializer, &head, &pieces, head_only, limit, deadline},
      token);
}

// The piece for a body that passes through the parser: no larger than the length the head
// announces, so that a small body takes a small buffer.
std::size_t piece_size_for(const MessageHead& head, bool chunked) {
  if (chunked) return kPieceSize;
  const auto length = head.content_length();
  if (!length) return kPieceSize;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, kPieceSize));
}

// What writing a message ends with: for a request nothing more; for a response whether the
// connection may carry another request.
template <bool isRequest>
using Written = core::Result<std::conditional_t<isRequest, void, bool>>;

template <bool isRequest>
Written<isRequest> written_fine(bool keep_alive) {
  if constexpr (isRequest) {
    (void)keep_alive;
    return Written<isRequest>{};
  } else {
    return keep_alive;
  }
}

// Everything a message's write keeps while it runs, in one place that does not move: the
// serializer refers to the message, and a write in flight to the pieces.

template <bool isRequest>
struct WriteState {
  WriteState(shared::ProxyStream& out, MessageHead&& received_head, Body& body,
             const ResponseWriting& how, ProgressLimit limit, shared::ConnectionDeadline* deadline)
      : out(out),
        message_head(std::move(received_head)),
        body(body),
        how(how),
        limit(limit),
        deadline(deadline) {}

  shared::ProxyStream& out;
  // The message's head; its Beast message holds only the body and, for a chunked body, the
  // framing the serializer frames the pieces by.
  MessageHead message_head;
  beast_http::message<isRequest, beast_http::buffer_body> message;
  std::optional<BodySteps<isRequest>> serializer;
  Body& body;
  ResponseWriting how;
  ProgressLimit limit;
  // Where `limit` is kept when `out` keeps none of its own.
  shared::ConnectionDeadline* deadline;
  bool keep_alive = true;
  // The head announces the body's length (its fields do not change while the body is written).
  bool has_length = false;
  HeadBytes head;
  std::array<asio::const_buffer, kWritePieces> pieces;
  // The piece that body bytes are read into, once one is needed.
  std::unique_ptr<char[]> piece;
  std::size_t piece_size = 0;
  // Bytes of the body in memory that the current write sends.
  std::size_t from_memory = 0;
  // What the last read of the body gave.
  std::optional<core::Result<std::size_t>> read;
  // An unframed rest being moved: the piece it goes through, and what is left.
  bool has_rest = false;
  UnframedRest rest;
  std::unique_ptr<char[]> unframed;
  std::size_t unframed_size = 0;
  std::uint64_t left = 0;
  std::size_t moved = 0;
  std::size_t sent = 0;
  // What the last step ended with.
  boost::system::error_code ec;
  std::size_t n = 0;
};

// Writes `head` and `body` as write_request and write_response say: the head goes out together
// with the first piece of the body, and the last piece says it is the last, so that a small
// message costs one write.
template <bool isRequest>
struct WriteMessage : asio::coroutine {
  std::unique_ptr<WriteState<isRequest>> state;

  // The end of a write of what the serializer has.
  template <class Self>
  void operator()(Self& self, boost::system::error_code cancelled, boost::system::error_code ec) {
    if (cancelled) return self.complete(cancelled, written_fine<isRequest>(false));
    state->ec = ec;
    step(self);
  }
  // The end of a read of the body that had to wait. What it threw, the caller's await throws: a
  // cancellation as such, anything else as the error it carries.
  template <class Self>
  void operator()(Self& self, std::exception_ptr failure, core::Result<std::size_t> read) {
    if (failure) {
      boost::system::error_code thrown = asio::error::operation_aborted;
      try {
        std::rethrow_exception(failure);
      } catch (const boost::system::system_error& error) {
        thrown = error.code();
      } catch (...) {
      }
      return self.complete(thrown, written_fine<isRequest>(false));
    }
    state->read = std::move(read);
    step(self);
  }
  // The start, and the end of a read or write of an unframed rest.
  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    state->ec = ec;
    state->n = n;
    step(self);
  }

 private:
  template <class Self>
  void fail(Self& self, core::Unexpected<core::Error> failure) {
    self.complete(boost::system::error_code{}, Written<isRequest>(std::move(failure)));
  }
  template <class Self>
  bool abandoned(Self& self) {
    if (self.cancelled() == asio::cancellation_type::none) return false;
    self.complete(cancelled_failure(), written_fine<isRequest>(false));
    return true;
  }
  void mark_started() {
    if (state->how.started != nullptr) *state->how.started = true;
  }

  template <class Self>
  void step(Self& self) {
    auto& s = *state;
    auto& pending = s.message.body();
    BOOST_ASIO_CORO_REENTER(this) {
      if constexpr (isRequest) {
        if (s.body.is_replaced() && s.how.has_body) {
          char digits[24];
          const auto end =
              std::to_chars(digits, digits + sizeof(digits), s.body.bytes().size()).ptr;
          s.message_head.set(beast_http::field::content_length,
                             std::string_view(digits, static_cast<std::size_t>(end - digits)));
        }
        // Toward the server workload the names keep the case they have.
        s.head.assign(s.message_head);
      } else {
        s.keep_alive = settle_response(s.message_head, s.body, s.how);
        if (s.body.is_replaced() && s.how.has_body) {
          set_content_length(s.message_head, s.body.bytes().size());
        }
        // Client workloads get every field name in lower case, whether the server workload wrote
        // it in another case or the engine set it itself: a name's case carries no meaning, and
        // one spelling keeps the engine's answers and the server workloads' alike.
        s.head.assign(s.message_head, true);
      }
      s.has_length = s.message_head.find(beast_http::field::content_length) != s.message_head.end();
      if (s.message_head.chunked()) s.message.chunked(true);
      s.serializer.emplace();
      if (const auto ec = s.serializer->start(s.message)) {
        return fail(self, write_failure(ec, s.limit));
      }

      if (!s.how.has_body) {
        mark_started();
        BOOST_ASIO_CORO_YIELD write_some_within(s.out, *s.serializer, s.head, s.pieces, true,
                                                s.limit, s.deadline, std::move(self));
        if (s.ec) return fail(self, write_failure(s.ec, s.limit));
        return self.complete(boost::system::error_code{}, written_fine<isRequest>(s.keep_alive));
      }

      while (!s.serializer->is_done()) {
        s.from_memory = 0;
        // Once the head is out, a body whose length the head announces and whose rest lies
        // unframed on its stream goes from stream to stream, every piece read once and written
        // once with no parser or serializer in between; the serializer then only ends the
        // message.
        s.has_rest = false;
        if (!s.serializer->chunked() && s.has_length && s.body.bytes().empty()) {
          if (const auto rest = s.body.unframed_rest()) {
            s.rest = *rest;
            s.has_rest = true;
          }
        }
        if (s.has_rest) {
          // One buffer at a time: that of the pieces before is not needed any more.
          s.piece.reset();
          // The head goes first, on its own: the body's bytes come straight from the other
          // stream.
          mark_started();
          if (!s.head.done()) {
            BOOST_ASIO_CORO_YIELD write_some_within(s.out, *s.serializer, s.head, s.pieces, true,
                                                    s.limit, s.deadline, std::move(self));
            if (s.ec) return fail(self, write_failure(s.ec, s.limit));
          }
          s.unframed_size =
              static_cast<std::size_t>(std::min<std::uint64_t>(s.rest.size, kUnframedPieceSize));
          if (s.unframed_size > 0) s.unframed.reset(new char[s.unframed_size]);
          for (s.left = s.rest.size; s.left > 0;) {
            if (abandoned(self)) return;
            arm(*s.rest.stream, s.rest.limit, s.rest.deadline);
            BOOST_ASIO_CORO_YIELD s.rest.stream->async_read_some(
                asio::buffer(s.unframed.get(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                   s.left, s.unframed_size))),
                std::move(self));
            disarm(s.rest.limit, s.rest.deadline, s.ec);
            if (s.ec || s.n == 0) {
              // The message ends early: what the parser would have called it.
              if (s.ec == asio::error::eof || (!s.ec && s.n == 0)) {
                s.ec = beast_http::error::partial_message;
              }
              return fail(self, core::unexpected(s.body.unframed_failed(s.ec)));
            }
            s.moved = s.n;
            s.body.took_unframed(s.moved);
            s.left -= s.moved;
            for (s.sent = 0; s.sent < s.moved;) {
              if (abandoned(self)) return;
              arm(s.out, s.limit, s.deadline);
              BOOST_ASIO_CORO_YIELD s.out.async_write_some(
                  asio::buffer(s.unframed.get() + s.sent, s.moved - s.sent), std::move(self));
              disarm(s.limit, s.deadline, s.ec);
              if (s.ec) return fail(self, write_failure(s.ec, s.limit));
              s.sent += s.n;
            }
          }
          s.unframed.reset();
          pending.data = nullptr;
          pending.size = 0;
          pending.more = false;
          BOOST_ASIO_CORO_YIELD write_some_within(s.out, *s.serializer, s.head, s.pieces, false,
                                                  s.limit, s.deadline, std::move(self));
          if (s.ec && s.ec != beast_http::error::need_buffer) {
            return fail(self, write_failure(s.ec, s.limit));
          }
          continue;
        }
        if (!s.body.bytes().empty()) {
          // The bytes in memory go out as they are, without a copy.
          const auto bytes = s.body.bytes();
          pending.data = const_cast<char*>(bytes.data());
          pending.size = s.from_memory = bytes.size();
          pending.more = s.body.is_streaming();
        } else if (!s.body.is_streaming()) {
          // Nothing is left of the body: the serializer only ends the message, and no piece is
          // needed for that.
          pending.data = nullptr;
          pending.size = 0;
          pending.more = false;
        } else {
          if (!s.piece) {
            s.piece_size = piece_size_for(s.message_head, s.serializer->chunked());
            s.piece.reset(new char[s.piece_size]);
          }
          // Bytes already read with the head need no suspension to be taken.
          s.read = s.body.read_now(asio::buffer(s.piece.get(), s.piece_size));
          if (!s.read && !s.head.done()) {
            // The head does not wait for the body: the next hop may answer it before the body
            // comes (a refusal, or the "100 Continue" its sender waits for).
            mark_started();
            BOOST_ASIO_CORO_YIELD write_some_within(s.out, *s.serializer, s.head, s.pieces, true,
                                                    s.limit, s.deadline, std::move(self));
            if (s.ec) return fail(self, write_failure(s.ec, s.limit));
          }
          if (!s.read) {
            if (abandoned(self)) return;
            BOOST_ASIO_CORO_YIELD asio::co_spawn(
                self.get_executor(), s.body.read_some(asio::buffer(s.piece.get(), s.piece_size)),
                std::move(self));
          }
          if (!*s.read) return fail(self, core::unexpected(std::move(*s.read).error()));
          {
            std::size_t got = **s.read;
            // A read gives at most one step of the peer's framing (one chunk of a chunked body),
            // yet the bytes behind it may already be here: they join the piece, which then costs
            // one write however the peer cut the body. Only what is here is taken; a peer that
            // sends slowly gets each piece forwarded as it comes. A failure is the body's to
            // keep: what came before it goes out, and the next read reports it.
            while (got != 0 && got < s.piece_size && s.body.is_streaming()) {
              auto more = s.body.read_now(asio::buffer(s.piece.get() + got, s.piece_size - got));
              if (!more || !*more || **more == 0) break;
              got += **more;
            }
            pending.data = got == 0 ? nullptr : s.piece.get();
            pending.size = got;
            pending.more = got != 0 && s.body.is_streaming();
          }
        }
        mark_started();
        BOOST_ASIO_CORO_YIELD write_some_within(s.out, *s.serializer, s.head, s.pieces, false,
                                                s.limit, s.deadline, std::move(self));
        if (s.ec && s.ec != beast_http::error::need_buffer) {
          return fail(self, write_failure(s.ec, s.limit));
        }
        // A write takes the whole piece before it asks for the next one (Beast leaves the
        // piece's pointer and size as they were).
        if (s.from_memory > 0) s.body.consume(s.from_memory);
      }
      return self.complete(boost::system::error_code{}, written_fine<isRequest>(s.keep_alive));
    }
  }
};

template <bool isRequest, class Handler>
void start_write_message(shared::ProxyStream& out, MessageHead&& head, Body& body,
                         const ResponseWriting& how, ProgressLimit limit,
                         shared::ConnectionDeadline* deadline, shared::CallerExecutor executor,
                         Handler handler) {
  auto state =
      std::make_unique<WriteState<isRequest>>(out, std::move(head), body, how, limit, deadline);
  // A body read that has to wait runs on the caller's executor.
  compose_on<void(boost::system::error_code, Written<isRequest>)>(
      out, std::move(executor), std::move(handler), WriteMessage<isRequest>{{}, std::move(state)});
}

}  // namespace

namespace detail {

void start_write_request(shared::ProxyStream& out, MessageHead&& head, Body& body,
                         ProgressLimit limit, shared::ConnectionDeadline* deadline,
                         shared::CallerExecutor executor, WriteRequestHandler handler) {
  start_write_message<true>(out, std::move(head), body, ResponseWriting{}, limit, deadline,
                            std::move(executor), std::move(handler));
}

void start_write_response(shared::ProxyStream& out, MessageHead&& head, Body& body,
                          ResponseWriting how, ProgressLimit limit, shared::CallerExecutor executor,
                          WriteResponseHandler handler) {
  start_write_message<false>(out, std::move(head), body, how, limit, nullptr, std::move(executor),
                             std::move(handler));
}

}  // namespace detail

}  // namespace kestro::proxy::protocols::http
