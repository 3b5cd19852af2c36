#pragma once
// The engine's reading of a server workload's answer (ResponseHeadReader for each head, then
// BodyParser for the final one's body) against the reading it replaced, kept here as the oracle:
// Beast's response_parser fed what a connection's buffer holds as the bytes arrive, the parsed
// bytes consumed, with the engine's bounds on top (the head bound counted over what is parsed and
// what waits, a line end other than CRLF refused once it waits, a status line without the space
// before its empty reason phrase completed in the buffer), the framing passed on as
// regenerate_framing writes it and the hop's fields removed.
//
// Both read the same bytes cut at the same places, drawn from the bytes themselves, and once
// whole. They must agree on every head (complete, refused with which error, or cut off by the end
// of the stream), on its status, version, reason and the fields that pass on, on whether its
// framing can be passed on, on whether a body follows and where it starts, and on the body:
// its bytes, and whether it ends, breaks (with which error) or passes the chunk-size line bound.
// No rule differs between the two.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/http_framing.hpp"
#include "kestro/proxy/protocols/http/body_parser.hpp"
#include "kestro/proxy/protocols/http/message_head.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"
#include "kestro/proxy/protocols/http/response_head.hpp"
#include "kestro/proxy/protocols/shared/chunk_line_guard.hpp"
#include "kestro/testing/proxy/protocols/http/beast_hop_by_hop.hpp"
#include "kestro/testing/proxy/protocols/http/beast_message_reading.hpp"

namespace kestro::fuzz::response_reading {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace engine = kestro::proxy::protocols::http;
namespace reference = kestro::proxy::protocols::http::testing_support;
using http_framing::Digest;

[[noreturn]] inline void differs(const char* what) {
  std::fprintf(stderr, "proxy_forwarding_response_fuzz: the reader and the oracle differ: %s\n",
               what);
  std::abort();
}

// The sizes the stream's reads come in: drawn from the answer's bytes, or all at once.
class Cuts {
 public:
  Cuts(std::string_view bytes, bool whole) : whole_(whole) {
    for (const char c : bytes) state_ = (state_ ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    if (state_ == 0) state_ = 1;
  }
  std::size_t next() {
    if (whole_) return static_cast<std::size_t>(-1);
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    switch (state_ % 4) {
      case 0:
        return 1;
      case 1:
        return 1 + (state_ >> 8) % 16;
      case 2:
        return 1 + (state_ >> 8) % 600;
      default:
        return 1 + (state_ >> 8) % 70000;
    }
  }

 private:
  bool whole_;
  std::uint64_t state_ = 1469598103934665603ull;
};

// The server workload's side: the answer, given out in reads.
struct Wire {
  std::string_view rest;
  Cuts cuts;
  bool at_end() const { return rest.empty(); }
  // Appends the next read to `buffer`, no more than `room` bytes.
  void read_into(std::string& buffer, std::size_t room = static_cast<std::size_t>(-1)) {
    const std::size_t n = std::min({cuts.next(), rest.size(), room});
    buffer.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
};

enum class Kind { kComplete, kRefused, kEnded };

// What reading one head came to.
struct Head {
  Kind kind = Kind::kEnded;
  beast::error_code ec;
  unsigned status = 0;
  unsigned version = 0;
  std::string reason;
  bool has_body = false;
};

// What a final head passes on.
struct Passed {
  std::optional<std::string> framing_fault;
  std::vector<std::pair<std::string, std::string>> fields;
  unsigned status = 0;
  unsigned version = 0;
  std::string reason;
};

inline Passed passed_from(const http::response_header<>& head) {
  Passed out;
  for (const auto& field : head) {
    out.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.status = head.result_int();
  out.version = head.version();
  out.reason = std::string(head.reason());
  return out;
}

// The engine's head as it passes on. Its fields keep the server workload's order, where Beast's
// put each field after the last one of its name: they are compared in Beast's order.
inline Passed passed_from(const engine::MessageHead& head) {
  Passed out;
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : head) {
    fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j)
      seen = beast::iequals(fields[j].first, fields[i].first);
    if (seen) continue;
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (beast::iequals(fields[j].first, fields[i].first)) out.fields.push_back(fields[j]);
    }
  }
  out.status = head.result_int();
  out.version = head.version();
  out.reason = std::string(head.reason());
  return out;
}

// What reading a body came to.
struct Body {
  beast::error_code ec;
  bool ended = false;
  bool chunk_line_over = false;
  Digest bytes;
};

// The oracle's completion of a bare status line, in the buffer itself; whether it was made.
inline bool complete_bare_status_line(std::string& buffer) {
  const std::size_t end = buffer.find("\r\n");
  if (end != 12 || !buffer.starts_with("HTTP/1.") || buffer[8] != ' ') return false;
  for (std::size_t at = 9; at < 12; ++at) {
    if (buffer[at] < '0' || buffer[at] > '9') return false;
  }
  buffer.insert(end, " ");
  return true;
}

// A connection's buffer holds at most this much: the reader's holds the head from its start, so
// each read is bounded by what the head has taken so far.
inline std::size_t head_room(std::size_t head_bytes) {
  return head_bytes >= engine::kReadAheadLimit ? 0 : engine::kReadAheadLimit - head_bytes;
}

using OracleParser = http::response_parser<http::buffer_body>;

// The oracle's reading of a head: the parser fed the buffer, what it parsed consumed.
inline Head oracle_head(OracleParser& parser, std::string& buffer, Wire& wire) {
  Head out;
  std::size_t consumed = 0;
  std::size_t checked = 0;
  bool completed = false;
  for (;;) {
    if (!buffer.empty()) {
      if (consumed == 0 && complete_bare_status_line(buffer)) completed = true;
      beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      buffer.erase(0, used);
      consumed += used;
      if (ec && ec != http::error::need_more) {
        out.kind = Kind::kRefused;
        out.ec = ec;
        return out;
      }
      checked = checked > used ? checked - used : 0;
      if (ec) {
        if (engine::has_bare_line_end(buffer, checked)) {
          out.kind = Kind::kRefused;
          out.ec = http::error::bad_line_ending;
          return out;
        }
        checked = buffer.size();
      }
      if (parser.is_header_done()) {
        if (consumed > engine::kHeaderLimit) {
          out.kind = Kind::kRefused;
          out.ec = http::error::header_limit;
          return out;
        }
        out.kind = Kind::kComplete;
        out.status = parser.get().result_int();
        out.version = parser.get().version();
        out.reason = std::string(parser.get().reason());
        out.has_body = !parser.is_done();
        return out;
      }
      if (consumed + buffer.size() >= engine::kHeaderLimit) {
        out.kind = Kind::kRefused;
        out.ec = http::error::header_limit;
        return out;
      }
    }
    if (wire.at_end()) {
      out.ec = buffer.empty() && !parser.got_some() ? http::error::end_of_stream
                                                    : http::error::partial_message;
      return out;
    }
    const std::size_t room = head_room(consumed + buffer.size() - (completed ? 1 : 0));
    if (room == 0) differs("a head that cannot end within the buffer");
    wire.read_into(buffer, room);
  }
}

// The engine's reading of a head: the reader given everything read so far.
inline Head engine_head(engine::ResponseHeadReader& reader, std::string& buffer, Wire& wire) {
  Head out;
  for (;;) {
    if (!buffer.empty()) {
      const auto progress = reader.read(buffer);
      if (progress == engine::ResponseHeadReader::Progress::kRefused) {
        out.kind = Kind::kRefused;
        out.ec = reader.error();
        return out;
      }
      if (progress == engine::ResponseHeadReader::Progress::kComplete) {
        const auto& head = reader.head();
        out.kind = Kind::kComplete;
        out.status = head.status;
        out.version = head.version;
        // As a head stores it: an empty reason reads as the status's usual one.
        http::response_header<> stored;
        stored.result(head.status);
        stored.reason(head.reason);
        out.reason = std::string(stored.reason());
        out.has_body = head.has_body;
        return out;
      }
    }
    if (wire.at_end()) {
      out.ec = buffer.empty() ? http::error::end_of_stream : http::error::partial_message;
      return out;
    }
    // The buffer moves as it grows, as a connection's may; while it is short, at every read.
    if (buffer.size() < 1024) {
      std::string moved;
      moved.reserve(buffer.size() + 1024);
      moved = buffer;
      buffer.swap(moved);
    }
    const std::size_t room = head_room(buffer.size());
    if (room == 0) differs("a head that cannot end within the buffer");
    wire.read_into(buffer, room);
  }
}

// Reads a body as the forwarding does: pieces lent to the parser, the buffer bounded, the line
// ends of what the parser waits on judged, the end of the stream told.
template <class Lend, class Written, class Parser>
Body read_body(Parser& parser, std::string& buffer, Wire& wire, Lend&& lend, Written&& written,
               const proxy::protocols::shared::ChunkLineGuard& guard) {
  Body out;
  char piece[4096];
  std::size_t checked = 0;
  for (;;) {
    if (parser.is_done()) {
      out.ended = true;
      break;
    }
    bool wants_bytes = buffer.empty();
    if (!buffer.empty()) {
      lend(piece, sizeof(piece));
      beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      buffer.erase(0, used);
      out.bytes.add(std::string_view(piece, written(sizeof(piece))));
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        out.ec = ec;
        break;
      }
      checked = checked > used ? checked - used : 0;
      if (ec) {
        if (engine::has_bare_line_end(buffer, checked)) {
          out.ec = http::error::bad_line_ending;
          break;
        }
        checked = buffer.size();
        wants_bytes = true;
      } else if (used == 0) {
        wants_bytes = true;
      }
    }
    if (!wants_bytes) continue;
    if (wire.at_end()) {
      lend(piece, sizeof(piece));
      beast::error_code ec;
      parser.put_eof(ec);
      out.bytes.add(std::string_view(piece, written(sizeof(piece))));
      out.ec = ec;
      out.ended = !ec && parser.is_done();
      break;
    }
    if (buffer.size() >= engine::kReadAheadLimit) {
      out.ec = http::error::buffer_overflow;
      break;
    }
    wire.read_into(buffer, engine::kReadAheadLimit - buffer.size());
  }
  out.chunk_line_over = guard.exceeded;
  return out;
}

inline void compare(const Head& oracle, const Head& reader) {
  if (oracle.kind != reader.kind) differs("the head's outcome");
  if (oracle.ec != reader.ec) {
    std::fprintf(stderr, "oracle: %s, reader: %s\n", oracle.ec.message().c_str(),
                 reader.ec.message().c_str());
    differs("the head's error");
  }
  if (oracle.kind != Kind::kComplete) return;
  if (oracle.status != reader.status) differs("the status");
  if (oracle.version != reader.version) differs("the version");
  if (oracle.reason != reader.reason) differs("the reason phrase");
  if (oracle.has_body != reader.has_body) differs("whether a body follows");
}

inline constexpr std::size_t kInterimResponseLimit = 16;

// Reads the answer both ways, cut by `whole` or by the bytes, and compares every step.
inline void compare_readings(std::string_view answer, bool answers_head, bool whole) {
  Wire oracle_wire{answer, Cuts(answer, whole)};
  Wire reader_wire{answer, Cuts(answer, whole)};
  std::string oracle_buffer;
  std::string reader_buffer;
  std::optional<OracleParser> parser;
  proxy::protocols::shared::ChunkLineGuard oracle_guard;
  engine::ResponseHeadReader reader;
  for (std::size_t interim = 0;; ++interim) {
    if (interim > kInterimResponseLimit) return;
    parser.emplace();
    parser->header_limit(engine::kHeaderLimit);
    parser->body_limit(boost::none);
    parser->on_chunk_header(oracle_guard);
    if (answers_head) parser->skip(true);
    if (interim > 0) reader_buffer.erase(0, reader.head().size);
    reader.reset();
    reader.answers_head(answers_head);
    const Head expected = oracle_head(*parser, oracle_buffer, oracle_wire);
    const Head got = engine_head(reader, reader_buffer, reader_wire);
    compare(expected, got);
    if (expected.kind != Kind::kComplete) return;
    // What follows the head is the same.
    if (std::string_view(reader_buffer).substr(reader.head().size) != oracle_buffer) {
      differs("where the head ends");
    }
    if (expected.status == 101) return;
    if (expected.status >= 200) break;
  }

  // The final head as it passes on.
  http::response_header<> oracle_head_passed = parser->get().base();
  reference::remove_hop_by_hop_fields(oracle_head_passed);
  const unsigned status = oracle_head_passed.result_int();
  Passed expected = passed_from(oracle_head_passed);
  if (const auto fault = reference::regenerate_framing(oracle_head_passed, *parser,
                                                       !(status < 200 || status == 204))) {
    expected.framing_fault = std::string(*fault);
  } else {
    expected = passed_from(oracle_head_passed);
  }
  const auto& head = reader.head();
  engine::MessageHead passed;
  passed.assign_response(head, std::string_view(reader_buffer).substr(0, head.size));
  Passed got = passed_from(passed);
  if (!head.framing_fault.empty()) got.framing_fault = std::string(head.framing_fault);
  if (expected.framing_fault != got.framing_fault) differs("whether the framing passes on");
  if (expected.framing_fault) return;
  if (expected.fields != got.fields) differs("the fields that pass on");
  if (expected.status != got.status || expected.version != got.version ||
      expected.reason != got.reason) {
    differs("the status line that passes on");
  }
  if (!head.has_body) return;

  // The body.
  reader_buffer.erase(0, head.size);
  const Body oracle_body = read_body(
      *parser, oracle_buffer, oracle_wire,
      [&](char* piece, std::size_t size) {
        parser->get().body().data = piece;
        parser->get().body().size = size;
      },
      [&](std::size_t size) { return size - parser->get().body().size; }, oracle_guard);
  engine::BodyParser body_parser(head.framing, head.content_length);
  const Body reader_body = read_body(
      body_parser, reader_buffer, reader_wire,
      [&](char* piece, std::size_t size) {
        body_parser.lend(boost::asio::mutable_buffer(piece, size));
      },
      [&](std::size_t) { return body_parser.written(); }, body_parser.chunk_lines());
  if (oracle_body.ec != reader_body.ec) {
    std::fprintf(stderr, "oracle: %s, reader: %s\n", oracle_body.ec.message().c_str(),
                 reader_body.ec.message().c_str());
    differs("the body's error");
  }
  if (oracle_body.ended != reader_body.ended) differs("whether the body ends");
  if (oracle_body.chunk_line_over != reader_body.chunk_line_over) {
    differs("whether a chunk-size line is over its bound");
  }
  if (!(oracle_body.bytes == reader_body.bytes)) differs("the body's bytes");
}

// The answer read both ways, cut as its bytes say and whole.
inline void compare_readings(std::string_view answer, bool answers_head) {
  compare_readings(answer, answers_head, false);
  compare_readings(answer, answers_head, true);
}

}  // namespace kestro::fuzz::response_reading
