#pragma once

// The client side of one HTTP/2 connection as a state machine without I/O: nghttp2 does the
// framing, HPACK and flow control; the owner feeds it the server's bytes and sends what it hands
// out. Each request is a stream whose answer goes through a ResponseParser to the call's
// observer. Not thread-safe: its owner keeps it on one strand.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/rpc/data_writing.hpp"
#include "kestro/rpc/response_parser.hpp"
#include "kestro/rpc/status.hpp"

struct nghttp2_session;

namespace kestro::rpc {

class HeaderBlockGuard;

// One gRPC request as it goes on a stream.
struct StreamRequest {
  std::string scheme;     // "http" or "https"
  std::string authority;  // "host:port"
  std::string path;       // "/package.Service/Method"
  Metadata metadata;      // the caller's entries; names the gRPC layer sets itself are dropped
  std::string body;       // the length-prefixed messages
};

// The most a response's header list may hold (each field's name and value and 32 bytes, as HTTP/2
// counts it). A header block past it, or with one field too large to decode, fails its call alone
// (its stream is reset); the connection and its other calls go on.
constexpr std::size_t kMaxHeaderListSize = 64 * 1024;

// A request the server did not process, handed back to be sent again: the server refused its
// stream, or announced with GOAWAY that it stops before it, or it never went out.
struct UnprocessedRequest {
  std::shared_ptr<CallObserver> observer;
  StreamRequest request;
};

class Http2Session {
 public:
  // The client preface and our SETTINGS are the first output.
  explicit Http2Session(std::size_t max_message_size = kDefaultMaxReceiveMessageSize);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Opens a stream for `request`; `observer` hears its answer and is held until the stream ends.
  // Fails with code Unavailable when the connection takes no new stream. With `may_retry`, a
  // request the server did not process goes to take_unprocessed() instead of ending its call.
  core::Result<std::int32_t, Status> submit(StreamRequest request,
                                            std::shared_ptr<CallObserver> observer,
                                            bool may_retry = false);
  // Ends a stream early with RST_STREAM (CANCEL) and forgets its observer at once.
  void cancel(std::int32_t stream_id);

  // Feeds bytes the server sent. Fails when the connection cannot go on; open streams then still
  // wait for fail_all.
  core::Result<void> receive(std::string_view bytes);
  // Appends to `out` what is due to be sent, frame by frame, until `limit` bytes or more went
  // there. What stays behind waits in nghttp2, whose flood guard ends the session (receive fails)
  // when the server keeps asking for answers (PING, SETTINGS) that pile up there unsent.
  void take_output(std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());
  // The same, with each DATA frame's bytes handed to `writer` rather than copied into `out`.
  void take_output(std::string& out, std::size_t limit, DataWriting& writer);
  // The connection is gone: every open stream ends with code Unavailable and `text`.
  void fail_all(const std::string& text);

  // Sends a PING whose opaque data is `id`; last_ping_ack() tells when its ACK has come.
  void ping(std::uint64_t id);
  // The opaque data of the last PING ACK the server sent (0 before any).
  std::uint64_t last_ping_ack() const { return last_ping_ack_; }
  // HEADERS and DATA frames the server sent, on any stream: what shows a gRPC server that it is
  // answering (it counts the client's PINGs only between such frames of its own).
  std::uint64_t stream_frames_received() const { return stream_frames_received_; }
  // Frames that move a call on: HEADERS, DATA, RST_STREAM and WINDOW_UPDATE. PINGs, SETTINGS and
  // the like show that the peer is there, not that it serves the calls.
  std::uint64_t progress_frames_received() const { return progress_frames_received_; }
  // Whether some stream has request bytes left that the server's flow-control window holds back.
  bool send_blocked() const;
  // The requests given back since the last call (see submit's `may_retry`).
  std::vector<UnprocessedRequest> take_unprocessed() { return std::exchange(unprocessed_, {}); }

  // Whether the session still reads or writes; when neither, the connection can be closed.
  bool wants_read() const;
  bool wants_write() const;
  // False once either side sent GOAWAY or the stream identifiers ran out.
  bool accepts_streams() const;
  // Whether the server sent GOAWAY, and its error code.
  bool goaway_received() const { return goaway_received_; }
  std::uint32_t goaway_code() const { return goaway_code_; }
  std::size_t open_streams() const { return streams_.size(); }
  // Why the session stopped, when it was the server's fault ("" otherwise).
  const std::string& protocol_error() const { return protocol_error_; }

 private:
  struct Stream;
  struct Callbacks;
  friend struct Callbacks;

  Stream* find(std::int32_t stream_id);
  // Ends or gives back a stream the server did not process.
  void unprocessed(std::int32_t stream_id, Status status);

  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t max_message_size_;
  bool goaway_received_ = false;
  std::int32_t goaway_last_stream_id_ = 0;
  std::uint32_t goaway_code_ = 0;
  std::string protocol_error_;
  std::uint64_t last_ping_ack_ = 0;
  std::uint64_t stream_frames_received_ = 0;
  std::uint64_t progress_frames_received_ = 0;
  std::vector<UnprocessedRequest> unprocessed_;
  // Keeps nghttp2's header decoder from single fields too large for it.
  std::unique_ptr<HeaderBlockGuard> guard_;
  // What the guard hands on to nghttp2.
  std::string guarded_;
  // Where take_output writes, while it runs, and the bytes it took so far.
  std::string* output_ = nullptr;
  DataWriting* writer_ = nullptr;
  std::size_t output_taken_ = 0;
};

}  // namespace kestro::rpc
