#pragma once

// A raw HTTP/2 server on loopback for tests of the gRPC channel. It reads the client's frames
// with an nghttp2 server session (so requests, resets and flow control are real) but writes the
// answer frames itself, exactly as a test scripts them: any header block, body, reset, GOAWAY or
// early close, including answers no well-behaved server would give. It runs on a thread of its
// own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::testing::rpc {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request as the peer received it (once its END_STREAM arrived).
struct PeerRequest {
  int connection = 0;  // 1 for the first connection accepted
  std::int32_t stream_id = 0;
  Fields headers;  // pseudo-headers included, in arrival order
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// Writes frames to one connection; valid during the responder's call.
class PeerWriter {
 public:
  virtual ~PeerWriter() = default;
  // One HEADERS frame (END_HEADERS set) with the fields HPACK-encoded as given; CONTINUATION
  // frames carry what passes 16384 bytes.
  virtual void headers(std::int32_t stream_id, const Fields& fields, bool end_stream = false) = 0;
  // DATA frames of at most 16384 bytes; END_STREAM on the last when asked.
  virtual void data(std::int32_t stream_id, std::string_view bytes, bool end_stream = false) = 0;
  virtual void reset(std::int32_t stream_id, std::uint32_t code) = 0;
  virtual void goaway(std::int32_t last_stream_id, std::uint32_t code = 0) = 0;
  // Closes the connection once everything written so far is sent.
  virtual void close() = 0;
};

// Decides the answer to each request; runs on the peer's thread.
using Responder = std::function<void(const PeerRequest&, PeerWriter&)>;

// How the peer's HTTP/2 side behaves besides the scripted answers.
struct PeerOptions {
  // The first this many connections open no flow-control window for the client's streams
  // (SETTINGS_INITIAL_WINDOW_SIZE 0, and never a WINDOW_UPDATE), while answering PINGs.
  int closed_window_connections = 0;
  // Every connection sends a PING of its own this often: a peer that keeps talking.
  std::optional<std::chrono::milliseconds> ping_every;
};

class RawHttp2Peer {
 public:
  explicit RawHttp2Peer(Responder responder, PeerOptions options = {});
  ~RawHttp2Peer();
  RawHttp2Peer(const RawHttp2Peer&) = delete;
  RawHttp2Peer& operator=(const RawHttp2Peer&) = delete;

  std::uint16_t port() const;
  std::vector<PeerRequest> requests() const;
  // RST_STREAM frames the client sent: (stream, error code).
  std::vector<std::pair<std::int32_t, std::uint32_t>> resets() const;
  int connections() const;
  // PING frames (not ACKs) the client sent; the peer's nghttp2 session answers each with its ACK.
  int pings() const;
  // HEADERS frames that opened a stream, whether or not the request ever ended.
  int streams_opened() const;
  // Waits until the client has sent `count` resets; true when it has.
  bool wait_for_resets(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Shared with the peer's thread; defined in the source file.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The usual pieces of an answer.
std::string grpc_message_frame(std::string_view message);  // 5-byte prefix, then the bytes
Fields grpc_head(Fields extra = {});                       // ":status" 200, "content-type"
Fields grpc_trailers(int code, std::string message = {}, Fields extra = {});

}  // namespace kestro::testing::rpc
