#pragma once
// The body of a request or a response as it passes through the engine. It streams from where it
// arrives to where it goes unless a filter needs it: a filter may read it whole (up to a bound)
// and may replace it. Nothing is lost on the way: bytes that a bounded read took stay in front
// of the ones still to come.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"

namespace kestro::proxy::protocols::shared {
class ProxyStream;
class ConnectionDeadline;
}  // namespace kestro::proxy::protocols::shared

namespace kestro::proxy::protocols::http {

namespace asio = boost::asio;

// The rest of a body of known length whose bytes lie on a stream as they are, with no framing
// between them: whoever writes the body on may move them from that stream itself, in pieces of
// its own size and without a copy in between.
struct UnframedRest {
  shared::ProxyStream* stream = nullptr;
  // The bytes still to come.
  std::uint64_t size = 0;
  // The limit of each read of the stream, if it has one.
  std::optional<std::chrono::steady_clock::duration> limit;
  // Where that limit is kept when the stream keeps none of its own.
  shared::ConnectionDeadline* deadline = nullptr;
};

// Where a streaming body's bytes come from: a client workload's connection or a server
// workload's.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the next bytes of the body into `out` (which is not empty); 0 at its end.
  virtual asio::awaitable<core::Result<std::size_t>> read_some(asio::mutable_buffer out) = 0;
  // What read_some would give, when that needs no wait (bytes the source holds already, or its
  // end); none, having taken nothing, when it would wait.
  virtual std::optional<core::Result<std::size_t>> read_now(asio::mutable_buffer /*out*/) {
    return std::nullopt;
  }
  // Whether the body is known to be complete, so that the next read would give 0. Lets a writer
  // mark its last piece as the last without another read.
  virtual bool at_end() const { return false; }

  // The rest of the body, when all of it lies unframed on a stream and nothing of it is held
  // here; none otherwise (the default). Valid until the next call of any member.
  virtual std::optional<UnframedRest> unframed_rest() { return std::nullopt; }
  // Whoever took the unframed rest read `n` more bytes of it from the stream.
  virtual void took_unframed(std::uint64_t /*n*/) {}
  // Reading the unframed rest failed with `ec` (end_of_stream included): the error that
  // read_some would have given for it. The source is not read again.
  virtual core::Error unframed_failed(const boost::system::error_code& ec);

  // A client that asked to be told "100 Continue" before it sends the body is told so by the
  // first read, unless the decision is left to the next hop: reads then only wait for the bytes,
  // and relay_continue() passes the next hop's "100 Continue" on.
  virtual void leave_continue_to_peer() {}
  virtual asio::awaitable<core::Result<void>> relay_continue();
};

// The bound of a whole-body read that nothing more specific limits: 16 MiB.
inline constexpr std::size_t kWholeBodyLimit = 16 * 1024 * 1024;

class Body {
 public:
  // An empty, complete body.
  Body() = default;
  explicit Body(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit Body(std::unique_ptr<BodySource> source) : source_(std::move(source)) {}
  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;

  // Bytes may still come from the source.
  bool is_streaming() const { return source_ != nullptr; }
  // A filter replaced the body: whoever writes the message announces the new length.
  bool is_replaced() const { return replaced_; }

  // Reads the rest of the body into memory and returns all of it. Fails, with the body intact
  // for forwarding, when it is longer than `limit` bytes or the source fails.
  asio::awaitable<core::Result<std::string_view>> read_whole(std::size_t limit = kWholeBodyLimit);

  // The bytes in memory: the whole body once it is no longer streaming.
  std::string_view bytes() const { return std::string_view(bytes_).substr(offset_); }

  // Puts `bytes` in place of the body (whatever of it had not been read is dropped).
  void replace(std::string bytes);

  // Drops the first `n` bytes of bytes(), which the caller has written out itself.
  void consume(std::size_t n);

  // Reads the body in order, the bytes in memory first; 0 at its end. What this returns is gone
  // from the body. Once the source has failed, every later read past the bytes in memory fails
  // at once with the same error: a broken body is never waited on twice.
  asio::awaitable<core::Result<std::size_t>> read_some(asio::mutable_buffer out);
  // The same read when it needs no wait; none, having taken nothing, when it would wait.
  std::optional<core::Result<std::size_t>> read_now(asio::mutable_buffer out);

  // The rest of the body as unframed bytes on a stream, for a writer that moves them itself:
  // only when no bytes are in memory and the source offers it. Every byte the writer reads from
  // the stream it reports with took_unframed, and a failed read with unframed_failed; the body
  // then behaves as if read_some had returned those bytes or that failure.
  std::optional<UnframedRest> unframed_rest();
  void took_unframed(std::uint64_t n);
  core::Error unframed_failed(const boost::system::error_code& ec);

  // Whether reading the source failed (the sender broke the body or its connection), as opposed
  // to a failure of whoever writes the body on.
  bool source_failed() const { return failure_.has_value(); }
  // The "100 Continue" of a client that waits for one is the next hop's to give: see BodySource.
  void leave_continue_to_peer() {
    if (source_) source_->leave_continue_to_peer();
  }
  asio::awaitable<core::Result<void>> relay_continue();

 private:
  // Keeps what a read of the source says about the body: its failure, or its end.
  void took_from_source(const core::Result<std::size_t>& n);

  std::string bytes_;
  // Bytes before offset_ have been handed out by read_some.
  std::size_t offset_ = 0;
  std::unique_ptr<BodySource> source_;
  // Why the source failed; it is not read again.
  std::optional<core::Error> failure_;
  bool replaced_ = false;
};

}  // namespace kestro::proxy::protocols::http
