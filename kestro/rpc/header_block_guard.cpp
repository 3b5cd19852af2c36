#include "kestro/rpc/header_block_guard.hpp"

#include <algorithm>

namespace kestro::rpc {

namespace {

constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriority = 0x20;
// The frame size this client allows (the HTTP/2 default; it sends no other).
constexpr std::size_t kMaxFrame = 16384;
// A written-again field's name or value: longer than the decoder's table (4096 bytes, nghttp2's
// default, which this client keeps), so that, added to it, it empties the table as the original
// field does.
constexpr std::size_t kStandIn = 4096;

// A plain (not Huffman-coded) string of kStandIn bytes of 'x'.
void put_stand_in(std::string& out) {
  std::size_t rest = kStandIn - 0x7f;
  out.push_back(static_cast<char>(0x7f));
  while (rest >= 0x80) {
    out.push_back(static_cast<char>((rest & 0x7f) | 0x80));
    rest >>= 7;
  }
  out.push_back(static_cast<char>(rest));
  out.append(kStandIn, 'x');
}

void put_frame_head(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                    std::int32_t stream) {
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  const auto id = static_cast<std::uint32_t>(stream);
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((id >> shift) & 0xff));
}

}  // namespace

void HeaderBlockGuard::feed(std::string_view bytes, std::string& out,
                            std::vector<std::int32_t>& oversized) {
  while (!bytes.empty()) {
    if (remaining_ == 0 && !holding_frame_ && head_.size() < 9) {
      const auto take = std::min<std::size_t>(9 - head_.size(), bytes.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (head_.size() < 9) return;
      const auto byte = [&](int i) { return static_cast<std::uint8_t>(head_[i]); };
      length_ = (std::uint32_t{byte(0)} << 16) | (std::uint32_t{byte(1)} << 8) | byte(2);
      type_ = byte(3);
      flags_ = byte(4);
      stream_ = static_cast<std::int32_t>(((std::uint32_t{byte(5)} << 24) |
                                           (std::uint32_t{byte(6)} << 16) |
                                           (std::uint32_t{byte(7)} << 8) | byte(8)) &
                                          0x7fffffffU);
      remaining_ = length_;
      // Where the frame goes: held as part of a header block, or on at once.
      holding_frame_ = false;
      const bool continues_block = in_block_ && type_ == kContinuation && stream_ == block_stream_;
      if (in_block_ && !continues_block) {
        // The block broke off: the decoder names the fault.
        in_block_ = false;
      }
      if (!in_block_ && type_ == kHeaders) start_block();
      if (in_block_ && !passing_block_) {
        if (length_ > kMaxFrame) {
          // Larger than this client allows: the decoder names the fault.
          passing_block_ = true;
        } else {
          holding_frame_ = true;
          held_head_ = head_;
        }
      }
      if (!holding_frame_) out.append(head_);
      head_.clear();
      if (remaining_ == 0) frame_complete(out, oversized);
      continue;
    }
    const auto take = std::min(remaining_, bytes.size());
    (holding_frame_ ? payload_ : out).append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ == 0) frame_complete(out, oversized);
  }
}

void HeaderBlockGuard::start_block() {
  in_block_ = true;
  passing_block_ = false;
  block_named_ = false;
  block_stream_ = stream_;
  priority_.clear();
  hpack_ = Hpack::kStart;
  malformed_ = false;
  strings_left_ = 0;
  length_bytes_.clear();
  string_left_ = 0;
  skipping_ = false;
}

void HeaderBlockGuard::frame_complete(std::string& out, std::vector<std::int32_t>& oversized) {
  const bool held = holding_frame_;
  holding_frame_ = false;
  if (!in_block_) return;
  const bool end_headers = (flags_ & kEndHeaders) != 0;
  if (held) {
    std::string_view fragment = payload_;
    bool readable = true;
    if (type_ == kHeaders) {
      std::size_t padding = 0;
      if ((flags_ & kPadded) != 0) {
        readable = !fragment.empty();
        if (readable) {
          padding = static_cast<std::uint8_t>(fragment.front());
          fragment.remove_prefix(1);
        }
      }
      if (readable && (flags_ & kPriority) != 0) {
        readable = fragment.size() >= 5;
        if (readable) {
          priority_ = std::string(fragment.substr(0, 5));
          fragment.remove_prefix(5);
        }
      }
      readable = readable && padding <= fragment.size();
      if (readable) fragment.remove_suffix(padding);
    }
    if (readable) {
      fragment_out_.clear();
      frame_changed_ = false;
      rewrite(fragment, oversized);
      if (end_headers && hpack_ != Hpack::kStart && !malformed_) end_truncated();
    }
    if (!readable || !frame_changed_) {
      // What the decoder reads is what came: the frame goes on as it came.
      out.append(held_head_);
      out.append(payload_);
      if (!readable) passing_block_ = true;
    } else {
      emit(out, fragment_out_, end_headers);
    }
    payload_.clear();
    if (fragment_out_.capacity() > 4 * kMaxFrame) std::string().swap(fragment_out_);
  }
  if (end_headers) {
    in_block_ = false;
    passing_block_ = false;
  }
}

void HeaderBlockGuard::rewrite(std::string_view fragment, std::vector<std::int32_t>& oversized) {
  std::string& out = fragment_out_;
  // A string's length begun in the frame before goes on in this one.
  if (hpack_ == Hpack::kLength) frame_changed_ = true;
  const auto next = [&] {
    const auto byte = static_cast<std::uint8_t>(fragment.front());
    fragment.remove_prefix(1);
    return byte;
  };
  while (!fragment.empty()) {
    if (malformed_) {
      out.append(fragment);
      return;
    }
    switch (hpack_) {
      case Hpack::kStart: {
        const auto byte = next();
        out.push_back(static_cast<char>(byte));
        int bits = 0;
        if ((byte & 0x80) != 0 || (byte & 0xe0) == 0x20) {
          // An indexed field, or a table size update: no string.
          bits = (byte & 0x80) != 0 ? 7 : 5;
          literal_ = false;
        } else {
          // A literal field, with incremental indexing (6-bit index) or without (4-bit).
          bits = (byte & 0x40) != 0 ? 6 : 4;
          literal_ = true;
        }
        const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
        integer_ = byte & mask;
        shift_ = 0;
        if (integer_ < mask) {
          prefix_done();
        } else {
          hpack_ = Hpack::kPrefix;
        }
        break;
      }
      case Hpack::kPrefix: {
        const auto byte = next();
        out.push_back(static_cast<char>(byte));
        if (!add_integer_byte(byte)) {
          malformed_ = true;
        } else if ((byte & 0x80) == 0) {
          prefix_done();
        }
        break;
      }
      case Hpack::kLengthStart: {
        const auto byte = next();
        length_bytes_.assign(1, static_cast<char>(byte));
        integer_ = byte & 0x7fU;
        shift_ = 0;
        if (integer_ < 0x7f) {
          length_done(oversized);
        } else {
          hpack_ = Hpack::kLength;
        }
        break;
      }
      case Hpack::kLength: {
        const auto byte = next();
        length_bytes_.push_back(static_cast<char>(byte));
        if (!add_integer_byte(byte)) {
          out.append(length_bytes_);
          length_bytes_.clear();
          malformed_ = true;
        } else if ((byte & 0x80) == 0) {
          length_done(oversized);
        }
        break;
      }
      case Hpack::kBody: {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(string_left_, fragment.size()));
        if (skipping_) {
          frame_changed_ = true;
        } else {
          out.append(fragment.substr(0, take));
        }
        fragment.remove_prefix(take);
        string_left_ -= take;
        if (string_left_ == 0) string_done();
        break;
      }
    }
  }
  // A string's length that goes on in the next frame goes on with it, once its size is known.
  if (hpack_ == Hpack::kLength) frame_changed_ = true;
}

bool HeaderBlockGuard::add_integer_byte(std::uint8_t byte) {
  if (shift_ > 28) return false;
  integer_ += std::uint64_t{byte & 0x7fU} << shift_;
  shift_ += 7;
  return true;
}

void HeaderBlockGuard::prefix_done() {
  if (literal_) {
    strings_left_ = integer_ == 0 ? 2 : 1;
    hpack_ = Hpack::kLengthStart;
  } else {
    hpack_ = Hpack::kStart;
  }
}

void HeaderBlockGuard::length_done(std::vector<std::int32_t>& oversized) {
  if (integer_ > kMaxField) {
    put_stand_in(fragment_out_);
    skipping_ = true;
    frame_changed_ = true;
    if (!block_named_) {
      oversized.push_back(block_stream_);
      block_named_ = true;
    }
  } else {
    fragment_out_.append(length_bytes_);
    skipping_ = false;
  }
  length_bytes_.clear();
  string_left_ = integer_;
  hpack_ = Hpack::kBody;
  if (string_left_ == 0) string_done();
}

void HeaderBlockGuard::string_done() {
  skipping_ = false;
  hpack_ = --strings_left_ > 0 ? Hpack::kLengthStart : Hpack::kStart;
}

// The block ends in the middle of a representation. The decoder is to see it end so too, and
// name the fault, even where a stand-in it read whole took the place of the cut-off string.
void HeaderBlockGuard::end_truncated() {
  if (hpack_ == Hpack::kLength) {
    fragment_out_.append(length_bytes_);
    length_bytes_.clear();
  } else if (hpack_ == Hpack::kBody && skipping_ && strings_left_ == 1) {
    // The stand-in completed the field: the start of another one, cut off.
    fragment_out_.push_back('\0');
    frame_changed_ = true;
  }
}

// The fragment as HEADERS (its priority kept, its padding dropped) or CONTINUATION frames of at
// most the frame size.
void HeaderBlockGuard::emit(std::string& out, std::string_view fragment, bool end_headers) {
  bool first = type_ == kHeaders;
  if (!first && fragment.empty() && !end_headers) {
    // Nothing in it for the decoder (the middle of a dropped string).
    return;
  }
  do {
    const std::size_t room = kMaxFrame - (first ? priority_.size() : 0);
    const auto chunk = fragment.substr(0, room);
    fragment.remove_prefix(chunk.size());
    std::uint8_t flags = fragment.empty() && end_headers ? kEndHeaders : 0;
    if (first) {
      flags |= flags_ & kEndStream;
      if (!priority_.empty()) flags |= kPriority;
    }
    put_frame_head(out, chunk.size() + (first ? priority_.size() : 0),
                   first ? kHeaders : kContinuation, flags, block_stream_);
    if (first) out.append(priority_);
    out.append(chunk);
    first = false;
  } while (!fragment.empty());
}

}  // namespace kestro::rpc
