#pragma once

// Stands between the server's bytes and nghttp2's header decoder. nghttp2 takes a header field
// whose name or value is longer than 64 KiB for a broken HPACK state and ends the whole connection
// with COMPRESSION_ERROR, failing every call on it for one oversized answer (a long grpc-message).
// The guard passes every frame on unchanged, except a header block (HEADERS and its CONTINUATION
// frames) holding such a field: it writes the field again in a form the decoder takes, with the
// same effect on the decoder's table (an entry larger than the table empties it, as the original
// does), and names the stream, so that its call fails alone. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::rpc {

class HeaderBlockGuard {
 public:
  // The longest name or value (as sent, before Huffman decoding) that the decoder takes.
  static constexpr std::size_t kMaxField = 64 * 1024;
  // The most of one header block held back to look at it; a longer block goes on unchanged.
  static constexpr std::size_t kMaxHeldBlock = std::size_t{1} << 20;

  // Appends to `out` what the decoder is to read of `bytes`, and to `oversized` the streams whose
  // header block had a field written again.
  void feed(std::string_view bytes, std::string& out, std::vector<std::int32_t>& oversized);

 private:
  void frame_complete(std::string& out, std::vector<std::int32_t>& oversized);
  void end_block(std::string& out, std::vector<std::int32_t>& oversized);
  void release_block(std::string& out);
  void forget_block();

  // The frame header being read.
  std::string head_;
  std::uint32_t length_ = 0;
  std::uint8_t type_ = 0;
  std::uint8_t flags_ = 0;
  std::int32_t stream_ = 0;
  // Payload bytes of the current frame still to come, and whether they are held.
  std::size_t remaining_ = 0;
  bool holding_frame_ = false;
  std::string payload_;
  // The header block under way: its frames as they came, and its fragment without padding.
  bool in_block_ = false;
  bool passing_block_ = false;  // too long to hold: the rest of it goes on unchanged
  std::int32_t block_stream_ = 0;
  std::uint8_t block_flags_ = 0;
  std::string priority_;
  std::string raw_;
  std::string fragment_;
};

}  // namespace kestro::rpc
