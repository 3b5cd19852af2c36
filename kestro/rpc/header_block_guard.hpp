#pragma once

// Stands between the server's bytes and nghttp2's header decoder. nghttp2 takes a header field
// whose name or value is longer than 64 KiB for a broken HPACK state and ends the whole connection
// with COMPRESSION_ERROR, failing every call on it for one oversized answer (a long grpc-message).
// The guard passes every frame on unchanged, except the frames of a header block (HEADERS and its
// CONTINUATION frames) that hold part of such a field: it writes the field again in a form the
// decoder takes, with the same effect on the decoder's table (an entry larger than the table
// empties it, as the original does), and names the stream, so that its call fails alone.
//
// It reads a header block as it streams, one frame at a time, whatever the block's length: the
// bytes of an oversized string are dropped as they pass, so that nothing of a block is held beyond
// one frame, and a block of many megabytes costs no more memory than a small one. Not thread-safe.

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

  // Appends to `out` what the decoder is to read of `bytes`, and to `oversized` the streams whose
  // header block had a field written again (each once per block).
  void feed(std::string_view bytes, std::string& out, std::vector<std::int32_t>& oversized);

 private:
  // Where the reading of the block's HPACK representations stands.
  enum class Hpack : std::uint8_t {
    kStart,        // at a representation's first byte
    kPrefix,       // in its first integer (an index or a table size)
    kLengthStart,  // at a string's first byte
    kLength,       // in a string's length
    kBody,         // in a string's bytes
  };

  void frame_complete(std::string& out, std::vector<std::int32_t>& oversized);
  void rewrite(std::string_view fragment, std::vector<std::int32_t>& oversized);
  void prefix_done();
  void length_done(std::vector<std::int32_t>& oversized);
  void string_done();
  bool add_integer_byte(std::uint8_t byte);
  void end_truncated();
  void emit(std::string& out, std::string_view fragment, bool end_headers);
  void start_block();

  // The frame header being read.
  std::string head_;
  std::uint32_t length_ = 0;
  std::uint8_t type_ = 0;
  std::uint8_t flags_ = 0;
  std::int32_t stream_ = 0;
  // Payload bytes of the current frame still to come, and whether they are held.
  std::size_t remaining_ = 0;
  bool holding_frame_ = false;
  std::string held_head_;
  std::string payload_;
  // The header block under way.
  bool in_block_ = false;
  bool passing_block_ = false;  // unreadable: the rest of it goes on unchanged
  bool block_named_ = false;    // its stream is in `oversized` already
  std::int32_t block_stream_ = 0;
  std::string priority_;  // the HEADERS frame's priority fields, when it had them
  // The HPACK reading, across the block's frames.
  Hpack hpack_ = Hpack::kStart;
  bool literal_ = false;       // the representation has strings
  bool malformed_ = false;     // does not read as HPACK: the decoder will name the fault
  int strings_left_ = 0;       // of the literal under way, this one included
  std::uint64_t integer_ = 0;  // the integer being read
  unsigned shift_ = 0;
  std::string length_bytes_;  // a string's length as sent, until its size is known
  std::uint64_t string_left_ = 0;
  bool skipping_ = false;  // the string under way is oversized: its bytes are dropped
  // The current frame's fragment as the decoder is to read it, and whether it differs.
  std::string fragment_out_;
  bool frame_changed_ = false;
};

}  // namespace kestro::rpc
