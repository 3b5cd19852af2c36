#include "kestro/rpc/header_block_guard.hpp"

#include <algorithm>
#include <optional>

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

// An HPACK integer with an N-bit prefix, at `pos` (RFC 7541 §5.1); advances `pos`.
bool read_integer(std::string_view block, std::size_t& pos, int bits, std::uint64_t& value) {
  if (pos >= block.size()) return false;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  value = static_cast<std::uint8_t>(block[pos++]) & mask;
  if (value < mask) return true;
  for (unsigned shift = 0;; shift += 7) {
    if (shift > 28 || pos >= block.size()) return false;
    const auto byte = static_cast<std::uint8_t>(block[pos++]);
    value += std::uint64_t{byte & 0x7fU} << shift;
    if ((byte & 0x80) == 0) return true;
  }
}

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

// The block with every name or value longer than kMaxField written as a stand-in; none when there
// is no such field, or the block does not read as HPACK (the decoder then names the fault).
std::optional<std::string> without_oversized_fields(std::string_view block) {
  std::string out;
  bool changed = false;
  std::size_t pos = 0;
  while (pos < block.size()) {
    const std::size_t start = pos;
    const auto first = static_cast<std::uint8_t>(block[pos]);
    std::uint64_t index = 0;
    if ((first & 0x80) != 0 || (first & 0xe0) == 0x20) {
      // An indexed field, or a table size update: no string.
      if (!read_integer(block, pos, (first & 0x80) != 0 ? 7 : 5, index)) return std::nullopt;
      out.append(block.substr(start, pos - start));
      continue;
    }
    // A literal field, with incremental indexing (6-bit index) or without (4-bit).
    if (!read_integer(block, pos, (first & 0x40) != 0 ? 6 : 4, index)) return std::nullopt;
    out.append(block.substr(start, pos - start));
    for (int strings = index == 0 ? 2 : 1; strings > 0; --strings) {
      const std::size_t string_start = pos;
      std::uint64_t length = 0;
      if (!read_integer(block, pos, 7, length) || length > block.size() - pos) return std::nullopt;
      if (length > HeaderBlockGuard::kMaxField) {
        put_stand_in(out);
        changed = true;
      } else {
        out.append(block.substr(string_start, pos - string_start + length));
      }
      pos += length;
    }
  }
  if (!changed) return std::nullopt;
  return out;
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
        // The block broke off: what was held goes on as it came, and the decoder names the fault.
        release_block(out);
        in_block_ = false;
        passing_block_ = false;
      }
      if (!in_block_ && type_ == kHeaders) {
        in_block_ = true;
        passing_block_ = false;
        block_stream_ = stream_;
        block_flags_ = flags_;
        priority_.clear();
      }
      if (in_block_ && !passing_block_) {
        if (length_ > kMaxFrame || raw_.size() + 9 + length_ > kMaxHeldBlock) {
          release_block(out);
          passing_block_ = true;
        } else {
          holding_frame_ = true;
          raw_.append(head_);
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

void HeaderBlockGuard::frame_complete(std::string& out, std::vector<std::int32_t>& oversized) {
  const bool held = holding_frame_;
  holding_frame_ = false;
  if (!in_block_) return;
  if (held) {
    raw_.append(payload_);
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
      fragment_.append(fragment);
    } else {
      release_block(out);
      passing_block_ = true;
    }
    payload_.clear();
  }
  if ((flags_ & kEndHeaders) != 0) {
    if (!passing_block_) end_block(out, oversized);
    in_block_ = false;
    passing_block_ = false;
  }
}

void HeaderBlockGuard::end_block(std::string& out, std::vector<std::int32_t>& oversized) {
  auto rewritten = without_oversized_fields(fragment_);
  if (!rewritten) {
    release_block(out);
    return;
  }
  // HEADERS (its priority kept, its padding dropped), then CONTINUATION frames as needed.
  std::string_view rest = *rewritten;
  bool first = true;
  do {
    const std::size_t room = kMaxFrame - (first ? priority_.size() : 0);
    const auto chunk = rest.substr(0, room);
    rest.remove_prefix(chunk.size());
    std::uint8_t flags = rest.empty() ? kEndHeaders : 0;
    if (first) {
      flags |= block_flags_ & kEndStream;
      if (!priority_.empty()) flags |= kPriority;
    }
    put_frame_head(out, chunk.size() + (first ? priority_.size() : 0),
                   first ? kHeaders : kContinuation, flags, block_stream_);
    if (first) out.append(priority_);
    out.append(chunk);
    first = false;
  } while (!rest.empty());
  oversized.push_back(block_stream_);
  forget_block();
}

void HeaderBlockGuard::release_block(std::string& out) {
  out.append(raw_);
  forget_block();
}

void HeaderBlockGuard::forget_block() {
  // A large block's buffers are not kept for a connection that may idle for hours.
  constexpr std::size_t kKept = 64 * 1024;
  for (auto* buffer : {&raw_, &fragment_, &payload_}) {
    buffer->clear();
    if (buffer->capacity() > kKept) std::string().swap(*buffer);
  }
}

}  // namespace kestro::rpc
