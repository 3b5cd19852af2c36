// The guard before nghttp2's header decoder, through the client's HTTP/2 session: a field too long
// for the decoder fails its own call, and the decoder's table ends as the original field would
// have left it, so that the header blocks after it decode as the server meant them.

#include "kestro/rpc/header_block_guard.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestro/rpc/http2_session.hpp"

namespace kestro::rpc {
namespace {

std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                  std::string_view payload) {
  std::string out;
  const auto n = payload.size();
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out.append(payload);
  return out;
}

// A header block in HEADERS and CONTINUATION frames of at most 16384 bytes.
std::string header_frames(std::int32_t stream, std::string_view block, bool end_stream) {
  std::string out;
  bool first = true;
  do {
    const auto chunk = block.substr(0, 16384);
    block.remove_prefix(chunk.size());
    const auto flags =
        static_cast<std::uint8_t>((block.empty() ? 0x4 : 0) | (first && end_stream ? 0x1 : 0));
    out += frame(first ? 0x1 : 0x9, flags, stream, chunk);
    first = false;
  } while (!block.empty());
  return out;
}

std::string hpack_integer(std::size_t value, int bits, std::uint8_t first) {
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  if (value < mask) return std::string(1, static_cast<char>(first | value));
  std::string out(1, static_cast<char>(first | mask));
  for (value -= mask; value >= 0x80; value >>= 7) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// A literal field with a new name, plain strings; with incremental indexing or without.
std::string literal(std::string_view name, std::string_view value, bool indexing) {
  return hpack_integer(0, indexing ? 6 : 4, indexing ? 0x40 : 0x00) +
         hpack_integer(name.size(), 7, 0) + std::string(name) + hpack_integer(value.size(), 7, 0) +
         std::string(value);
}

// ":status: 200" (static index 8) and "content-type: application/grpc" (name at static 31).
const std::string kHead =
    "\x88" + hpack_integer(31, 4, 0) + hpack_integer(16, 7, 0) + "application/grpc";
// The newest entry of the dynamic table.
const std::string kNewestEntry = "\xbe";

class Recorder final : public CallObserver {
 public:
  void on_head(const Metadata& metadata) override { head = metadata; }
  void on_message(std::string) override {}
  void on_end(Status status) override { end = std::move(status); }
  std::optional<Metadata> head;
  std::optional<Status> end;
};

struct Outcome {
  bool connection_ok;  // the session reads on
  std::string first;   // stream 1's end
  std::string second;  // stream 3's end, and its "x-a"
};

// Stream 1 adds "x-a: 1" to the table with its head, then ends with a status and an oversized
// "grpc-message"; stream 3's head names the table's newest entry. The server's bytes are fed in
// reads of `piece` bytes.
Outcome run_case(bool oversized_indexing, std::size_t piece) {
  Http2Session session;
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  StreamRequest request{"http", "127.0.0.1:1", "/test.Service/Method", {}, std::string(5, '\0')};
  EXPECT_EQ(session.submit(request, first).value_or(0), 1);
  EXPECT_EQ(session.submit(request, second).value_or(0), 3);
  std::string out;
  session.take_output(out);

  const std::string big(70 * 1024, '~');
  const std::string server =
      frame(0x4, 0, 0, "") + frame(0x4, 0x1, 0, "") +
      header_frames(1, kHead + literal("x-a", "1", true), false) +
      header_frames(
          1, literal("grpc-status", "13", false) + literal("grpc-message", big, oversized_indexing),
          true) +
      header_frames(3, kHead + kNewestEntry + literal("grpc-status", "0", false), true);
  bool ok = true;
  for (std::size_t at = 0; at < server.size() && ok; at += piece) {
    ok = session.receive(std::string_view(server).substr(at, piece)).has_value();
  }
  // nghttp2 takes a connection error by ending the session (its GOAWAY sent), not always by
  // failing the read.
  session.take_output(out);
  ok = ok && session.wants_read();
  session.fail_all("gone");
  const auto text = [](const Recorder& r) { return r.end ? short_text(*r.end) : "(none)"; };
  std::string second_text = text(*second);
  if (second->head && second->head->get("x-a")) second_text += " x-a=" + *second->head->get("x-a");
  return Outcome{ok, text(*first), second_text};
}

TEST(HeaderBlockGuard, AFieldTooLongForTheDecoderFailsItsCallAndLeavesTheTableAsItWouldBe) {
  const std::string too_large =
      "ResourceExhausted: The response's header block passes the limit of 65536 bytes";
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}, std::size_t{1000}}) {
    SCOPED_TRACE(piece);
    // Not added to the table: "x-a" is still its newest entry.
    const auto kept = run_case(false, piece);
    EXPECT_TRUE(kept.connection_ok);
    EXPECT_EQ(kept.first, too_large);
    EXPECT_EQ(kept.second, "Ok:  x-a=1");
    // Added to the table, the entry is larger than the table and empties it: the reference to
    // the newest entry is an HPACK fault, as with a decoder that took the field.
    const auto emptied = run_case(true, piece);
    EXPECT_FALSE(emptied.connection_ok);
    EXPECT_EQ(emptied.first, too_large);
    EXPECT_EQ(emptied.second, "Unavailable: gone");
  }
}

// Header blocks of any length, in HEADERS and as many CONTINUATION frames as they take: one field
// too long for the decoder, or many fields each small enough. The block fails stream 1 alone; the
// session reads on, its table in step (stream 3 names the entry stream 1's head added), and
// nothing of the block is held beyond a frame.
TEST(HeaderBlockGuard, AHeaderBlockOfAnyLengthFailsItsCallAlone) {
  const std::string too_large =
      "ResourceExhausted: The response's header block passes the limit of 65536 bytes";
  struct Case {
    std::size_t size;
    bool one_field;
  };
  const Case cases[] = {{(std::size_t{1} << 20) + 1, true}, {(std::size_t{1} << 20) + 1, false},
                        {std::size_t{4} << 20, true},       {std::size_t{4} << 20, false},
                        {std::size_t{16} << 20, true},      {std::size_t{16} << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.one_field ? " one field" : " many fields"));
    Http2Session session;
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    StreamRequest request{"http", "127.0.0.1:1", "/test.Service/Method", {}, std::string(5, '\0')};
    ASSERT_EQ(session.submit(request, first).value_or(0), 1);
    ASSERT_EQ(session.submit(request, second).value_or(0), 3);
    std::string out;
    session.take_output(out);

    std::string block = literal("grpc-status", "13", false);
    if (c.one_field) {
      block += literal("grpc-message", std::string(c.size, '~'), false);
    } else {
      // Without indexing, so that the table keeps "x-a" for stream 3.
      for (int i = 0; block.size() < c.size; ++i) {
        block += literal("x-" + std::to_string(i), std::string(8000, 'v'), false);
      }
    }
    const std::string server =
        frame(0x4, 0, 0, "") + frame(0x4, 0x1, 0, "") +
        header_frames(1, kHead + literal("x-a", "1", true), false) + header_frames(1, block, true) +
        header_frames(3, kHead + kNewestEntry + literal("grpc-status", "0", false), true);
    ASSERT_GE(server.size(), c.size);
    bool ok = true;
    for (std::size_t at = 0; at < server.size() && ok; at += 16 * 1024) {
      ok = session.receive(std::string_view(server).substr(at, 16 * 1024)).has_value();
    }
    session.take_output(out);
    EXPECT_TRUE(ok && session.wants_read());
    ASSERT_TRUE(first->end);
    EXPECT_EQ(short_text(*first->end), too_large);
    ASSERT_TRUE(second->end);
    EXPECT_EQ(short_text(*second->end), "Ok: ");
    ASSERT_TRUE(second->head && second->head->get("x-a"));
    EXPECT_EQ(*second->head->get("x-a"), "1");
  }
}

// A block cut off in the middle of an oversized string, or of its length, is an HPACK fault the
// decoder names, as it would for the block as sent.
TEST(HeaderBlockGuard, ABlockThatEndsInsideAFieldIsStillAnHpackFault) {
  const std::string big(70 * 1024, '~');
  const std::string whole = literal("grpc-message", big, false);
  const std::string value_start = whole.substr(0, whole.size() - big.size());  // up to the value
  for (const std::string& block :
       {whole.substr(0, whole.size() - 10), value_start.substr(0, value_start.size() - 1)}) {
    Http2Session session;
    auto first = std::make_shared<Recorder>();
    StreamRequest request{"http", "127.0.0.1:1", "/test.Service/Method", {}, std::string(5, '\0')};
    ASSERT_EQ(session.submit(request, first).value_or(0), 1);
    std::string out;
    session.take_output(out);
    const std::string server =
        frame(0x4, 0, 0, "") + header_frames(1, kHead, false) + header_frames(1, block, true);
    const bool ok = session.receive(server).has_value();
    session.take_output(out);
    EXPECT_FALSE(ok && session.wants_read()) << block.size();
  }
}

// Frames may cut a block anywhere, a string's length included: what the decoder reads is the
// block as sent, whether the string is kept or written again.
TEST(HeaderBlockGuard, AStringLengthCutByAFrameBoundaryReadsAsSent) {
  for (const std::size_t value_size : {std::size_t{300}, std::size_t{70 * 1024}}) {
    SCOPED_TRACE(value_size);
    Http2Session session;
    auto first = std::make_shared<Recorder>();
    StreamRequest request{"http", "127.0.0.1:1", "/test.Service/Method", {}, std::string(5, '\0')};
    ASSERT_EQ(session.submit(request, first).value_or(0), 1);
    std::string out;
    session.take_output(out);
    const std::string field = literal("x-long", std::string(value_size, 'v'), false);
    const std::string block = kHead + literal("grpc-status", "0", false) + field;
    // The cut falls after the first byte of the value's (multi-byte) length.
    const std::size_t cut = block.size() - field.size() + 1 + 1 + 6 + 1;
    std::string server =
        frame(0x4, 0, 0, "") + frame(0x1, 0x1, 1, std::string_view(block).substr(0, cut));
    for (std::string_view rest = std::string_view(block).substr(cut); !rest.empty();) {
      const auto chunk = rest.substr(0, 16384);
      rest.remove_prefix(chunk.size());
      server += frame(0x9, rest.empty() ? 0x4 : 0x0, 1, chunk);
    }
    ASSERT_TRUE(session.receive(server));
    session.take_output(out);
    EXPECT_TRUE(session.wants_read());
    ASSERT_TRUE(first->end);
    if (value_size < HeaderBlockGuard::kMaxField) {
      EXPECT_EQ(short_text(*first->end), "Ok: ");
      ASSERT_TRUE(first->head && first->head->get("x-long"));
      EXPECT_EQ(first->head->get("x-long")->size(), value_size);
    } else {
      EXPECT_EQ(short_text(*first->end),
                "ResourceExhausted: The response's header block passes the limit of 65536 bytes");
    }
  }
}

TEST(HeaderBlockGuard, PassesEveryOtherFrameAsItCame) {
  // Padding, priority, a HEADERS block in pieces, DATA, PING, a broken-off block: what needs no
  // rewriting reaches the decoder byte for byte, however it is cut into reads.
  std::string padded_priority = std::string(1, '\x03') + std::string(5, '\x00') + kHead + "pad";
  const std::string input =
      frame(0x4, 0, 0, "") + frame(0x1, 0x8 | 0x20 | 0x4, 1, padded_priority) +
      header_frames(3, kHead + literal("x-b", std::string(20000, 'b'), true), false) +
      frame(0x0, 0x1, 3, "data") + frame(0x6, 0, 0, "12345678") + frame(0x1, 0x0, 5, kHead) +
      frame(0x6, 0, 0, "abcdefgh");
  for (std::size_t piece : {std::size_t{1}, std::size_t{9}, std::size_t{4096}, input.size()}) {
    HeaderBlockGuard guard;
    std::string out;
    std::vector<std::int32_t> oversized;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      guard.feed(std::string_view(input).substr(at, piece), out, oversized);
    }
    EXPECT_EQ(out, input) << piece;
    EXPECT_TRUE(oversized.empty());
  }
}

}  // namespace
}  // namespace kestro::rpc
