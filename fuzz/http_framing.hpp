#pragma once
// What the engine's bounded HTTP/1.1 reading must make of a message's bytes, for fuzz targets
// that judge the engine against it. Beast reads the grammar; these bounds come on top of it,
// because Beast itself reads a chunk-size line and a trailer section of any length.
//
// Where the engine may count a bound's bytes a little differently (with or without a line's
// CRLF, with or without the last-chunk line), a message on that edge is "unsure": either
// outcome is right, and the targets stop judging there.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::fuzz::http_framing {

// A chunk-size line with its extensions, and the trailer section after the last chunk.
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;
inline constexpr std::size_t kTrailerLimit = 64 * 1024;

enum class Bounds { Within, Over, Unsure };

// Whether the chunked body at the front of `body` (the bytes after the head, perhaps more than
// the body, perhaps cut short) keeps every chunk-size line and its trailer section within the
// bounds, as far as the bytes go. Grammar faults are not judged here: Beast finds them.
inline Bounds chunked_bounds(std::string_view body) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t cr = body.find('\r', pos);
    const std::size_t line_end = cr == std::string_view::npos ? body.size() : cr;
    const std::size_t line = line_end - pos;
    // A line cut short is over its bound as soon as what came of it is.
    if (line > kChunkLineLimit) return Bounds::Over;
    if (cr == std::string_view::npos) return Bounds::Within;
    if (line + 2 > kChunkLineLimit) return Bounds::Unsure;
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (std::size_t i = pos; i < line_end; ++i, ++digits) {
      const char c = body[i];
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        break;
      }
      if (size > (UINT64_MAX >> 4)) return Bounds::Within;  // Beast refuses the size
      size = size * 16 + static_cast<std::uint64_t>(v);
    }
    if (digits == 0) return Bounds::Within;  // Beast refuses the line
    if (size == 0) {
      // The trailer section ends at the first empty line; Beast looks for it from the end of
      // the last-chunk line, so "0\r\n\r\n" has an empty one.
      const std::size_t start = cr + 2;
      const std::size_t eom = body.find("\r\n\r\n", cr);
      const std::size_t end = eom == std::string_view::npos ? body.size() : eom + 4;
      const std::size_t trailer = end > start ? end - start : 0;
      if (trailer > kTrailerLimit + 4) return Bounds::Over;
      // Cut short: the message ends the connection whichever comes first, the bound or the end.
      if (eom == std::string_view::npos) return Bounds::Within;
      if (trailer + line + 2 + 4 <= kTrailerLimit) return Bounds::Within;
      return Bounds::Unsure;
    }
    if (size > body.size()) return Bounds::Within;  // cut short inside the data
    pos = cr + 2 + static_cast<std::size_t>(size);
    if (pos + 2 > body.size()) return Bounds::Within;
    if (body.substr(pos, 2) != "\r\n") return Bounds::Within;  // Beast refuses the chunk
    pos += 2;
  }
}

// A status line without the space before an empty reason phrase ("HTTP/1.1 200"), which common
// servers send and common clients read, is taken as if the space were there: `head` (the bytes
// from the start of a response head on) with that space put in.
inline std::string with_status_line_completed(std::string_view head) {
  std::string out(head);
  const std::size_t end = head.find("\r\n");
  if (end != 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') return out;
  for (std::size_t at = 9; at < 12; ++at) {
    if (head[at] < '0' || head[at] > '9') return out;
  }
  out.insert(end, " ");
  return out;
}

// A digest of body bytes in order, so that bodies compare without being kept.
struct Digest {
  std::uint64_t hash = 1469598103934665603ull;
  std::size_t size = 0;
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
    size += bytes.size();
  }
  bool operator==(const Digest&) const = default;
};

// How far a parser got with bytes that are all there are.
enum class Fed { Done, Incomplete, Failed };

// Feeds `bytes` to `parser` (bodies into a scratch buffer, eagerly), the end of the stream after
// them. `used` is how many bytes the message took. `on_body` sees each piece of the body.
template <class Parser, class OnBody>
Fed feed(Parser& parser, std::string_view bytes, std::size_t& used, OnBody&& on_body) {
  namespace http = boost::beast::http;
  char scratch[4096];
  used = 0;
  parser.eager(true);
  while (!parser.is_done()) {
    boost::beast::error_code ec;
    if (used < bytes.size()) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof(scratch);
      const std::size_t n =
          parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      const std::size_t got = sizeof(scratch) - parser.get().body().size;
      if (got > 0) on_body(std::string_view(scratch, got));
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) return Fed::Failed;
      if (parser.is_done()) break;
      if (n > 0) continue;
    }
    // Nothing more to give: the stream ends here.
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof(scratch);
    parser.put_eof(ec);
    if (ec) return Fed::Incomplete;
    return parser.is_done() ? Fed::Done : Fed::Incomplete;
  }
  return Fed::Done;
}

template <class Parser>
Fed feed(Parser& parser, std::string_view bytes, std::size_t& used) {
  return feed(parser, bytes, used, [](std::string_view) {});
}

}  // namespace kestro::fuzz::http_framing
