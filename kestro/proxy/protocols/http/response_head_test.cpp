#include "kestro/proxy/protocols/http/response_head.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/proxy/protocols/http/message_head.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"

namespace kestro::proxy::protocols::http {
namespace {

namespace beast_http = boost::beast::http;
using Progress = ResponseHeadReader::Progress;

// Reads `bytes` given in pieces of `piece` bytes, each time in storage of its own (the bytes move
// at every call, as a connection's buffer may), and returns the last storage with the outcome.
std::pair<Progress, std::string> read_in_pieces(ResponseHeadReader& reader, std::string_view bytes,
                                                std::size_t piece) {
  std::string given;
  Progress progress = Progress::kNeedMore;
  for (std::size_t at = 0; at < bytes.size() && progress == Progress::kNeedMore; at += piece) {
    std::string moved;
    moved.reserve(at + piece + 1);
    moved = given;
    moved.append(bytes.substr(at, piece));
    given.swap(moved);
    progress = reader.read(given);
  }
  return {progress, std::move(given)};
}

bool points_into(std::string_view view, std::string_view bytes) {
  const std::less_equal<const char*> at_or_before;
  return at_or_before(bytes.data(), view.data()) &&
         at_or_before(view.data() + view.size(), bytes.data() + bytes.size());
}

// The head as it passes on, made from the bytes it was read from.
MessageHead passed_on(const ResponseHead& h, std::string_view bytes) {
  MessageHead head;
  head.assign_response(h, bytes.substr(0, h.size));
  return head;
}

std::vector<std::pair<std::string, std::string>> fields_of(const MessageHead& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : h) out.emplace_back(field.name_string(), field.value());
  return out;
}

// However the bytes come and wherever they move, the head's views point into the last bytes
// given, and say what the head says.
TEST(ResponseHeadReaderTest, TheHeadIsReadInPlaceHoweverItsBytesComeAndMove) {
  const std::string head =
      "HTTP/1.1 201 Created Here\r\nServer: s\r\nContent-Type: text/plain\r\n"
      "X-Custom: a b\r\nContent-Length: 5\r\nConnection: x-hop\r\nX-Hop: 1\r\n\r\n";
  const std::string bytes = head + "hello";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, bytes.size()}) {
    SCOPED_TRACE(piece);
    ResponseHeadReader reader;
    const auto [progress, given] = read_in_pieces(reader, bytes, piece);
    ASSERT_EQ(progress, Progress::kComplete);
    const auto& h = reader.head();
    EXPECT_EQ(h.status, 201u);
    EXPECT_EQ(h.reason, "Created Here");
    EXPECT_EQ(h.version, 11u);
    EXPECT_EQ(h.size, head.size());
    EXPECT_EQ(h.framing, BodyFraming::kContentLength);
    EXPECT_EQ(h.content_length, 5u);
    EXPECT_TRUE(h.has_body);
    EXPECT_TRUE(h.keep_alive);
    EXPECT_FALSE(h.framing_rewritten);
    EXPECT_TRUE(h.framing_fault.empty());
    ASSERT_EQ(h.fields.size(), 6u);
    // The field that Connection names is known by its name as read before the bytes moved.
    EXPECT_TRUE(h.fields[4].hop_by_hop);
    EXPECT_TRUE(h.fields[5].hop_by_hop);
    EXPECT_FALSE(h.fields[2].hop_by_hop);
    EXPECT_EQ(h.fields[2].name, "X-Custom");
    EXPECT_EQ(h.fields[2].value, "a b");
    EXPECT_EQ(h.fields[1].id, beast_http::field::content_type);
    EXPECT_TRUE(points_into(h.reason, given));
    for (const auto& field : h.fields) {
      EXPECT_TRUE(points_into(field.name, given)) << field.name;
      EXPECT_TRUE(points_into(field.value, given)) << field.name;
    }
  }
}

// A status line without the space before its empty reason is read as if it had it; the head's
// size is that of the bytes as they came, and the fields read along with the status line stay
// readable as the bytes move on.
TEST(ResponseHeadReaderTest, AStatusLineWithoutItsReasonIsReadAsIfItHadOne) {
  const std::string head = "HTTP/1.1 200\r\nA: 1\r\nB: 2\r\n\r\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{15}, std::size_t{17}, head.size()}) {
    SCOPED_TRACE(piece);
    ResponseHeadReader reader;
    const auto [progress, given] = read_in_pieces(reader, head + "body", piece);
    ASSERT_EQ(progress, Progress::kComplete);
    const auto& h = reader.head();
    EXPECT_EQ(h.status, 200u);
    EXPECT_EQ(h.reason, "");
    EXPECT_EQ(h.size, head.size());
    ASSERT_EQ(h.fields.size(), 2u);
    EXPECT_EQ(h.fields[0].value, "1");
    EXPECT_EQ(h.fields[1].value, "2");
    // No framing: the body ends with the connection.
    EXPECT_EQ(h.framing, BodyFraming::kNone);
    EXPECT_TRUE(h.has_body);
    EXPECT_FALSE(h.keep_alive);
    EXPECT_EQ(passed_on(h, given).reason(), "OK");
  }
}

// What a head's framing and hop come to, and the head that goes on.
TEST(ResponseHeadReaderTest, TheFramingIsDecidedOnceAndTheHopStaysBehind) {
  struct Case {
    std::string name;
    std::string head;
    bool answers_head = false;
    BodyFraming framing;
    bool has_body;
    std::string_view fault;
    std::vector<std::pair<std::string, std::string>> passed;
  };
  const std::vector<Case> cases = {
      {"a length in the engine's spelling",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
       false,
       BodyFraming::kContentLength,
       true,
       "",
       {{"Content-Length", "2"}}},
      {"a length of none",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       false,
       BodyFraming::kContentLength,
       false,
       "",
       {{"Content-Length", "0"}}},
      {"a length list",
       "HTTP/1.1 200 OK\r\ncontent-length: 2,2\r\nX: 1\r\n\r\n",
       false,
       BodyFraming::kContentLength,
       true,
       "",
       {{"X", "1"}, {"Content-Length", "2"}}},
      {"chunked in another case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n",
       false,
       BodyFraming::kChunked,
       true,
       "",
       {{"Transfer-Encoding", "chunked"}}},
      {"a coding before chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       false,
       BodyFraming::kChunked,
       true,
       "unsupported Transfer-Encoding",
       {}},
      {"a length beyond the signed range",
       "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       false,
       BodyFraming::kContentLength,
       true,
       "Content-Length out of range",
       {}},
      // An interim head passes nothing on: its framing is not judged.
      {"an interim head with a coding",
       "HTTP/1.1 100 Continue\r\nTransfer-Encoding: gzip\r\n\r\n",
       false,
       BodyFraming::kNone,
       false,
       "",
       {}},
      {"a 204 with a length",
       "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\nX: 1\r\n\r\n",
       false,
       BodyFraming::kContentLength,
       false,
       "",
       {{"X", "1"}}},
      {"a 304 with a length",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\n",
       false,
       BodyFraming::kContentLength,
       false,
       "",
       {{"Content-Length", "3"}}},
      {"the answer to HEAD",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       true,
       BodyFraming::kChunked,
       false,
       "",
       {{"Transfer-Encoding", "chunked"}}},
      {"fields of one name apart keep their places",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX: 1\r\nset-cookie: b=2\r\nContent-Length: 0\r\n\r\n",
       false,
       BodyFraming::kContentLength,
       false,
       "",
       {{"Set-Cookie", "a=1"}, {"X", "1"}, {"set-cookie", "b=2"}, {"Content-Length", "0"}}},
      {"fields of the hop",
       "HTTP/1.1 200 OK\r\nConnection: x-a, close, Content-Length\r\nX-A: 1\r\nx-b: 2\r\n"
       "Keep-Alive: 5\r\nTE: t\r\nUpgrade: u\r\nProxy-Connection: p\r\n"
       "Proxy-Authorization: q\r\nContent-Length: 1\r\n\r\n",
       false,
       BodyFraming::kContentLength,
       true,
       "",
       {{"x-b", "2"}, {"Content-Length", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeadReader reader;
    reader.answers_head(c.answers_head);
    ASSERT_EQ(reader.read(c.head), Progress::kComplete);
    const auto& h = reader.head();
    EXPECT_EQ(h.framing, c.framing);
    EXPECT_EQ(h.has_body, c.has_body);
    EXPECT_EQ(h.framing_fault, c.fault);
    if (c.fault.empty()) {
      EXPECT_EQ(fields_of(passed_on(h, c.head)), c.passed);
    }
  }
}

// A refused head says why, with the text the forwarding logs, and stays refused.
TEST(ResponseHeadReaderTest, ARefusedHeadSaysWhyAsSoonAsTheBytesShowIt) {
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t piece;
    beast_http::error error;
    std::string_view reason;
  };
  const std::string long_field = "HTTP/1.1 200 OK\r\nX: " + std::string(kHeaderLimit, 'x');
  const std::vector<Case> cases = {
      {"a bad status", "HTTP/1.1 2x0 OK\r\n", 17, beast_http::error::bad_status, "bad status"},
      {"a bare LF waiting", "HTTP/1.1 200 OK\r\nX: 1\n", 1, beast_http::error::bad_line_ending,
       "bad line ending"},
      {"a head without end", long_field, 4096, beast_http::error::header_limit,
       "message head exceeds 65536 bytes"},
      {"a head without end, whole", long_field, long_field.size(), beast_http::error::header_limit,
       "message head exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeadReader reader;
    const auto [progress, given] = read_in_pieces(reader, c.bytes, c.piece);
    ASSERT_EQ(progress, Progress::kRefused);
    EXPECT_TRUE(reader.refused());
    EXPECT_EQ(reader.error(), c.error);
    EXPECT_EQ(reader.refusal().reason, c.reason);
    EXPECT_EQ(reader.read(given + "more"), Progress::kRefused);
  }
}

// A reader reset for the next head (after an interim one) reads it like a new reader.
TEST(ResponseHeadReaderTest, AResetReaderReadsTheNextHead) {
  const std::string bytes =
      "HTTP/1.1 100 Continue\r\nX-Folded: a\r\n b\r\n\r\nHTTP/1.0 200 Fine\r\nY: 2\r\n\r\nrest";
  ResponseHeadReader reader;
  ASSERT_EQ(reader.read(bytes), Progress::kComplete);
  EXPECT_EQ(reader.head().status, 100u);
  ASSERT_EQ(reader.head().fields.size(), 1u);
  EXPECT_EQ(reader.head().fields[0].value, "a b");
  const std::string rest = bytes.substr(reader.head().size);
  reader.reset();
  ASSERT_EQ(reader.read(rest), Progress::kComplete);
  const auto& h = reader.head();
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.version, 10u);
  EXPECT_EQ(h.reason, "Fine");
  ASSERT_EQ(h.fields.size(), 1u);
  EXPECT_EQ(h.fields[0].name, "Y");
  EXPECT_EQ(rest.substr(h.size), "rest");
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
