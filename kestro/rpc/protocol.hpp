#pragma once

// The gRPC-over-HTTP/2 pieces that need no connection: length-prefixed messages, "grpc-timeout"
// values, "grpc-message" texts and the status an HTTP answer without "grpc-status" stands for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"
#include "kestro/rpc/status.hpp"

namespace kestro::rpc {

// The largest message a call accepts unless told otherwise.
inline constexpr std::size_t kDefaultMaxReceiveMessageSize = std::size_t{4} * 1024 * 1024;

// One uncompressed message as it goes into a request body: flag byte 0, the length as four bytes
// big-endian, the bytes.
std::string frame_message(std::string_view bytes);
// The five bytes before a message of `size` bytes, appended to `out`: for a writer that puts the
// message itself right behind them.
inline constexpr std::size_t kMessagePrefixSize = 5;
void append_message_prefix(std::string& out, std::size_t size);

// Cuts a response body into messages as its bytes arrive in any pieces.
class MessageReader {
 public:
  explicit MessageReader(std::size_t max_message_size = kDefaultMaxReceiveMessageSize)
      : max_message_size_(max_message_size) {}

  // Takes more body bytes; the complete messages among them are then available from next().
  // Fails, and takes nothing more, on a message above the limit or one whose flag claims a
  // compression that was never agreed on.
  core::Result<void, Status> feed(std::string_view bytes);
  // The oldest complete message not yet taken.
  std::optional<std::string> next();

  // Whether the body stopped inside a message.
  bool mid_message() const { return !failed_ && !buffer_.empty(); }
  // "12 of 105 bytes" of the message the body stopped in (prefix included).
  std::string progress_text() const;

 private:
  std::size_t max_message_size_;
  std::string buffer_;  // bytes of the message not yet complete
  std::deque<std::string> complete_;
  bool failed_ = false;
};

// The time a "grpc-timeout" value stands for ("30000000u", "5S"); none when malformed.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

// The code the gRPC protocol maps an HTTP status to when the answer carries no "grpc-status".
StatusCode status_code_from_http(int http_status);

// "grpc-message" texts are percent-encoded; a malformed escape stays as it is.
std::string percent_decode(std::string_view text);

// The HTTP/2 error code's name ("CANCEL", "REFUSED_STREAM"), or its number in hexadecimal.
std::string http2_error_name(std::uint32_t code);

// The code a stream reset with that HTTP/2 error code stands for.
StatusCode status_code_from_reset(std::uint32_t code);

}  // namespace kestro::rpc
