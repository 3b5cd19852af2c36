#pragma once

// The rules of a gRPC response on one HTTP/2 stream: what its head, body, trailers and end (or
// reset) mean for the call. Fed by the HTTP/2 session; it tells the call what happened through
// CallObserver and never aborts, whatever the server sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/rpc/protocol.hpp"
#include "kestro/rpc/status.hpp"

namespace kestro::rpc {

// What a call hears of its response, in this order: on_head at most once, then messages, then
// exactly one on_end. A failure before the head was accepted comes as on_end alone.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // The head was accepted; `metadata` holds its headers.
  virtual void on_head(const Metadata& metadata) = 0;
  virtual void on_message(std::string message) = 0;
  // The call ended: code Ok when the body ended normally. The metadata is the head's headers with
  // the trailers merged in, a trailer replacing headers of its name.
  virtual void on_end(Status status) = 0;
};

class ResponseParser {
 public:
  ResponseParser(CallObserver& observer, std::size_t max_message_size)
      : observer_(observer), reader_(max_message_size) {}

  // Whether the next header block is the response head (else trailers).
  bool expecting_head() const { return !head_accepted_; }
  void header_field(std::string_view name, std::string_view value);
  // A header block ended; `end_stream` when it carried END_STREAM.
  void header_block_end(bool end_stream);
  void data(std::string_view bytes);
  // END_STREAM on a DATA frame.
  void data_end();
  // The stream closed before its end: reset by the server, reset by us after a protocol error of
  // the server, or refused because the connection is going away.
  void reset(std::uint32_t http2_code, bool by_server);
  void refused_by_goaway(std::uint32_t goaway_code);
  // The connection is gone; `text` says how.
  void transport_failed(const std::string& text);
  // A header block of the answer passed `limit` (its stream is reset; the connection goes on).
  void header_list_too_large(std::size_t limit);
  // The call was ended here (deadline, cancellation): nothing more reaches the observer.
  void abandon() { ended_ = true; }

  // The observer has had on_end.
  bool ended() const { return ended_; }

 private:
  void accept_head(bool end_stream);
  void finish_body(const Metadata& trailers, std::optional<std::string> grpc_status,
                   std::optional<std::string> grpc_message, std::optional<std::string> details);
  void end(Status status);
  Metadata merged(const Metadata& trailers) const;

  CallObserver& observer_;
  MessageReader reader_;
  bool head_accepted_ = false;
  bool head_notified_ = false;
  bool ended_ = false;
  int http_status_ = 0;
  Metadata head_;
  // The header block being read.
  Metadata block_;
  std::optional<std::string> block_status_;
  std::optional<std::string> block_message_;
  std::optional<std::string> block_details_;
  std::optional<std::string> block_encoding_;
  std::optional<int> block_http_status_;
};

}  // namespace kestro::rpc
