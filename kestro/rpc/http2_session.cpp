#include "kestro/rpc/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "kestro/rpc/header_block_guard.hpp"

namespace kestro::rpc {

namespace {

// An HTTP/2 frame's head.
constexpr std::size_t kFrameHeadSize = 9;
// The most payload a DATA frame of ours carries: with its head, the most a TLS record holds.
constexpr std::size_t kMaxDataFramePayload = 16384 - kFrameHeadSize;

}  // namespace

struct Http2Session::Stream {
  Stream(std::shared_ptr<CallObserver> o, std::size_t max_message_size, StreamRequest r, bool retry)
      : observer(std::move(o)),
        parser(*observer, max_message_size),
        request(std::move(r)),
        body(request.body),
        may_retry(retry) {}

  std::shared_ptr<CallObserver> observer;
  ResponseParser parser;
  // Kept whole, to be sent again when the server did not process it.
  StreamRequest request;
  const std::string& body;
  std::size_t sent = 0;
  bool may_retry = false;
  bool answered = false;  // the server sent a frame of this stream
  bool reset_by_server = false;
  bool reset_sent = false;
  // The header block being read: its size as HTTP/2 counts it, and whether the guard wrote a
  // field of it again.
  std::size_t header_list_size = 0;
  bool oversized_field = false;
};

namespace {

// Names the gRPC layer sets itself or that HTTP/2 forbids; a caller's entry of such a name never
// reaches the wire.
bool dropped_name(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kDropped = {"te",
                                                                "user-agent",
                                                                "content-type",
                                                                "grpc-message",
                                                                "grpc-message-type",
                                                                "grpc-status",
                                                                "grpc-encoding",
                                                                "grpc-accept-encoding",
                                                                "connection",
                                                                "keep-alive",
                                                                "proxy-connection",
                                                                "transfer-encoding",
                                                                "upgrade",
                                                                "host"};
  if (name.empty() || name.front() == ':') {
    return true;
  }
  for (auto d : kDropped) {
    if (d == name) {
      return true;
    }
  }
  return false;
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values when the request is submitted.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (auto* stream = self(user_data).find(frame->hd.stream_id)) {
      stream->header_list_size = 0;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) {
      return 0;
    }
    if (auto* stream = self(user_data).find(frame->hd.stream_id)) {
      stream->header_list_size += namelen + valuelen + 32;
      if (stream->oversized_field || stream->header_list_size > kMaxHeaderListSize) {
        // This call alone fails: nghttp2 resets its stream and reads the rest of the block only
        // to keep its decoder in step.
        stream->parser.header_list_too_large(kMaxHeaderListSize);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      stream->parser.header_field(std::string_view(reinterpret_cast<const char*>(name), namelen),
                                  std::string_view(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }

  // A call that ended before its stream did (a failure of the answer, a trailers-only answer
  // without END_STREAM) stops the server with RST_STREAM; nothing more of it is wanted.
  static void settle(nghttp2_session* ng, Http2Session& session, int32_t stream_id,
                     bool end_stream) {
    auto* stream = session.find(stream_id);
    if (stream && stream->parser.ended() && !end_stream && !stream->reset_sent &&
        nghttp2_session_get_stream_remote_close(ng, stream_id) == 0) {
      stream->reset_sent = true;
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    }
  }

  static int on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* user_data) {
    auto& session = self(user_data);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (auto* stream = session.find(frame->hd.stream_id)) {
          stream->parser.header_block_end(end_stream);
          settle(ng, session, frame->hd.stream_id, end_stream);
        }
        break;
      case NGHTTP2_DATA:
        if (auto* stream = session.find(frame->hd.stream_id); stream && end_stream) {
          stream->parser.data_end();
        }
        break;
      case NGHTTP2_RST_STREAM:
        if (auto* stream = session.find(frame->hd.stream_id)) {
          stream->reset_by_server = true;
        }
        break;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
          std::memcpy(&session.last_ping_ack_, frame->ping.opaque_data,
                      sizeof session.last_ping_ack_);
        }
        break;
      case NGHTTP2_GOAWAY:
        session.goaway_received_ = true;
        session.goaway_last_stream_id_ = frame->goaway.last_stream_id;
        session.goaway_code_ = frame->goaway.error_code;
        break;
      default:
        break;
    }
    return 0;
  }

  // Counted as the frames begin, whether or not a stream here still wants them.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    auto& session = self(user_data);
    if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_DATA) {
      ++session.stream_frames_received_;
      if (auto* stream = session.find(hd->stream_id)) {
        stream->answered = true;
      }
    }
    if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_DATA || hd->type == NGHTTP2_RST_STREAM ||
        hd->type == NGHTTP2_WINDOW_UPDATE) {
      ++session.progress_frames_received_;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* ng, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user_data) {
    if (auto* stream = self(user_data).find(stream_id)) {
      stream->parser.data(std::string_view(reinterpret_cast<const char*>(data), len));
      settle(ng, self(user_data), stream_id, false);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                             void* user_data) {
    auto& session = self(user_data);
    auto it = session.streams_.find(stream_id);
    if (it == session.streams_.end()) {
      return 0;
    }
    auto& stream = *it->second;
    if (!stream.parser.ended()) {
      // Not processed (RFC 9113 §8.7): refused, or beyond the last stream a GOAWAY keeps.
      const bool refused = stream.reset_by_server && error_code == NGHTTP2_REFUSED_STREAM;
      const bool after_goaway = !stream.reset_by_server && session.goaway_received_ &&
                                stream_id > session.goaway_last_stream_id_;
      if ((refused || after_goaway) && stream.may_retry && !stream.answered && stream.observer) {
        session.unprocessed_.push_back({std::move(stream.observer), std::move(stream.request)});
      } else if (stream.reset_by_server) {
        stream.parser.reset(error_code, true);
      } else if (after_goaway) {
        stream.parser.refused_by_goaway(session.goaway_code_);
      } else {
        stream.parser.reset(error_code, false);
      }
    }
    // Erased last: the parser may still be telling the observer.
    auto owned = std::move(it->second);
    session.streams_.erase(it);
    return 0;
  }

  // A request whose HEADERS never went out (the server sent GOAWAY first) was not processed.
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code,
                               void* user_data) {
    auto& session = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) {
      return 0;
    }
    auto it = session.streams_.find(frame->hd.stream_id);
    if (it == session.streams_.end()) {
      return 0;
    }
    auto owned = std::move(it->second);
    session.streams_.erase(it);
    if (owned->parser.ended()) {
      return 0;
    }
    if (owned->may_retry && owned->observer) {
      session.unprocessed_.push_back({std::move(owned->observer), std::move(owned->request)});
    } else if (session.goaway_received_) {
      owned->parser.refused_by_goaway(session.goaway_code_);
    } else {
      owned->parser.transport_failed(std::string("The request could not be sent: ") +
                                     nghttp2_strerror(lib_error_code));
    }
    return 0;
  }

  static int on_error(nghttp2_session*, int, const char* msg, size_t len, void* user_data) {
    auto& session = self(user_data);
    if (session.protocol_error_.empty()) {
      session.protocol_error_.assign(msg, len);
    }
    return 0;
  }

  // The body goes out without a pass through nghttp2's own frame buffer: read_body only says how
  // much of it the frame takes, and send_body writes the frame straight into the output (or hands
  // it to the owner's writer).
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* data_flags,
                           nghttp2_data_source* source, void*) {
    const auto& stream = *static_cast<Stream*>(source->ptr);
    // A frame's head and payload fit one TLS record of the largest size, so that a writer that
    // seals a frame as it stands makes one record of it.
    const std::size_t n =
        std::min({length, stream.body.size() - stream.sent, kMaxDataFramePayload});
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (stream.sent + n == stream.body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  static int send_body(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                       size_t length, nghttp2_data_source* source, void* user_data) {
    auto& session = self(user_data);
    auto& stream = *static_cast<Stream*>(source->ptr);
    if (session.output_ == nullptr || length > stream.body.size() - stream.sent) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    std::string& out = *session.output_;
    const std::size_t padding = frame->data.padlen;
    const char* head = reinterpret_cast<const char*>(framehd);
    session.output_taken_ += kFrameHeadSize + padding + length;
    if (session.writer_ != nullptr && padding == 0) {
      if (stream.sent >= kFrameHeadSize) {
        // The head goes in front of the payload, over the body's bytes before it, for the one
        // call: the frame is handed on whole, and the body is as it was afterwards.
        char* at = stream.request.body.data() + stream.sent - kFrameHeadSize;
        std::array<char, kFrameHeadSize> kept;
        std::memcpy(kept.data(), at, kFrameHeadSize);
        std::memcpy(at, head, kFrameHeadSize);
        session.writer_->write_data(out, std::string_view(at, kFrameHeadSize + length));
        std::memcpy(at, kept.data(), kFrameHeadSize);
      } else {
        out.append(head, kFrameHeadSize);
        session.writer_->write_data(out, std::string_view(stream.body).substr(stream.sent, length));
      }
      stream.sent += length;
      return 0;
    }
    out.append(head, kFrameHeadSize);
    if (padding > 0) {
      out.push_back(static_cast<char>(padding - 1));
    }
    out.append(stream.body, stream.sent, length);
    if (padding > 1) {
      out.append(padding - 1, '\0');
    }
    stream.sent += length;
    return 0;
  }
};

Http2Session::Http2Session(std::size_t max_message_size)
    : max_message_size_(max_message_size), guard_(std::make_unique<HeaderBlockGuard>()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks,
                                                           &Callbacks::on_frame_not_send);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_error_callback2(callbacks, &Callbacks::on_error);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &Callbacks::send_body);
  // A header block may run to any number of CONTINUATION frames: the guard reads it as it streams
  // and the header list limit fails its call alone, so that the connection and its other calls go
  // on (nghttp2 would otherwise end the connection after 8 of them).
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_max_continuations(option, std::numeric_limits<std::size_t>::max());
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  // No server push. Windows large enough that a message of the largest accepted size rarely waits
  // for a window update. The header list limit tells a server that honours it to reset a stream
  // whose answer would pass it, rather than send it.
  const std::array<nghttp2_settings_entry, 3> settings = {
      nghttp2_settings_entry{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      nghttp2_settings_entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
      nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
}

Http2Session::~Http2Session() {
  // Nothing is told any more; nghttp2 reaches its streams only through the map.
  streams_.clear();
  nghttp2_session_del(session_);
}

Http2Session::Stream* Http2Session::find(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

core::Result<std::int32_t, Status> Http2Session::submit(StreamRequest request,
                                                        std::shared_ptr<CallObserver> observer,
                                                        bool may_retry) {
  if (!accepts_streams()) {
    return core::unexpected(
        make_status(StatusCode::Unavailable, "The connection takes no new calls"));
  }
  // The request moves (an event report is tens of kilobytes) into the stream, which keeps it for
  // a second attempt; the fields are read from there.
  auto stream = std::make_unique<Stream>(std::move(observer), max_message_size_, std::move(request),
                                         may_retry);
  const StreamRequest& kept = stream->request;
  std::vector<nghttp2_nv> fields;
  fields.reserve(kept.metadata.size() + 6);
  fields.push_back(field(":method", "POST"));
  fields.push_back(field(":scheme", kept.scheme));
  fields.push_back(field(":path", kept.path));
  fields.push_back(field(":authority", kept.authority));
  for (const auto& [name, value] : kept.metadata.entries()) {
    if (!dropped_name(name)) {
      fields.push_back(field(name, value));
    }
  }
  fields.push_back(field("te", "trailers"));
  fields.push_back(field("content-type", "application/grpc"));

  nghttp2_data_provider provider{};
  provider.source.ptr = stream.get();
  provider.read_callback = &Callbacks::read_body;
  const int32_t id =
      nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), &provider, nullptr);
  if (id < 0) {
    return core::unexpected(make_status(
        StatusCode::Unavailable,
        std::string("The connection could not open a stream: ") + nghttp2_strerror(id)));
  }
  streams_.emplace(id, std::move(stream));
  return id;
}

void Http2Session::cancel(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) {
    return;
  }
  it->second->parser.abandon();
  // Still open on the wire until the reset goes out; the observer is no longer needed.
  it->second->observer.reset();
  if (it->second->reset_sent) {
    return;
  }
  it->second->reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

core::Result<void> Http2Session::receive(std::string_view bytes) {
  guarded_.clear();
  std::vector<std::int32_t> oversized;
  guard_->feed(bytes, guarded_, oversized);
  for (const auto id : oversized) {
    if (auto* stream = find(id)) {
      stream->oversized_field = true;
    }
  }
  const auto n = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const uint8_t*>(guarded_.data()), guarded_.size());
  if (n < 0) {
    const std::string text = nghttp2_strerror(static_cast<int>(n));
    if (protocol_error_.empty()) {
      protocol_error_ = text;
    }
    return core::fail("HTTP/2 error: " + text);
  }
  return {};
}

void Http2Session::take_output(std::string& out, std::size_t limit) {
  // DATA frames are written into `out` by send_body from within mem_send, between the frames it
  // hands back, so the order on the wire is nghttp2's.
  output_ = &out;
  output_taken_ = 0;
  while (output_taken_ < limit) {
    const uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) {
      break;
    }
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    output_taken_ += static_cast<std::size_t>(n);
  }
  output_ = nullptr;
}

void Http2Session::take_output(std::string& out, std::size_t limit, DataWriting& writer) {
  writer_ = &writer;
  take_output(out, limit);
  writer_ = nullptr;
}

void Http2Session::fail_all(const std::string& text) {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) {
    stream->parser.transport_failed(text);
  }
}

void Http2Session::ping(std::uint64_t id) {
  std::array<std::uint8_t, 8> opaque{};
  std::memcpy(opaque.data(), &id, opaque.size());
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, opaque.data());
}

bool Http2Session::send_blocked() const {
  const bool connection_closed = nghttp2_session_get_remote_window_size(session_) <= 0;
  for (const auto& [id, stream] : streams_) {
    if (stream->sent < stream->body.size() && !stream->reset_sent &&
        (connection_closed || nghttp2_session_get_stream_remote_window_size(session_, id) <= 0)) {
      return true;
    }
  }
  return false;
}

bool Http2Session::wants_read() const { return nghttp2_session_want_read(session_) != 0; }

bool Http2Session::wants_write() const { return nghttp2_session_want_write(session_) != 0; }

bool Http2Session::accepts_streams() const {
  return !goaway_received_ && nghttp2_session_check_request_allowed(session_) != 0;
}

}  // namespace kestro::rpc
