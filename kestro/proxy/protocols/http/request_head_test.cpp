#include "kestro/proxy/protocols/http/request_head.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/proxy/protocols/http/message_io.hpp"

namespace {
// The heap bytes this thread holds, as the allocation functions below count them (what malloc
// gave, not what was asked for): what a reader keeps is the growth across its readings.
thread_local std::size_t t_heap_bytes = 0;
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  t_heap_bytes += malloc_usable_size(p);
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  t_heap_bytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
// The non-throwing forms too: a library's `new (std::nothrow)` freed by a plain delete must meet
// the same pair of functions (the sanitizers report a mixed pair as an error).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) t_heap_bytes += malloc_usable_size(p);
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace kestro::proxy::protocols::http {
namespace {

namespace beast_http = boost::beast::http;
using Progress = RequestHeadReader::Progress;

// What a reading came to, in values that outlive the bytes: enough to tell two readings apart.
struct Outcome {
  Progress progress = Progress::kNeedMore;
  unsigned status = 0;
  std::string reason;
  std::string method;
  std::string target;
  unsigned version = 0;
  // "name: value", with " (hop)" for a hop-by-hop field.
  std::vector<std::string> fields;
  std::size_t size = 0;
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t content_length = 0;
  bool keep_alive = false;
  bool framing_rewritten = false;
  std::optional<std::string> host;
  bool host_replaced = false;

  bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const RequestHeadReader& reader, Progress progress) {
  Outcome out;
  out.progress = progress;
  if (progress == Progress::kRefused) {
    out.status = reader.refusal().status;
    out.reason = reader.refusal().reason;
  } else if (progress == Progress::kComplete) {
    const auto& head = reader.head();
    out.method = head.method_text;
    out.target = head.target;
    out.version = head.version;
    for (const auto& field : head.fields) {
      out.fields.push_back(std::string(field.name) + ": " + std::string(field.value) +
                           (field.hop_by_hop ? " (hop)" : ""));
    }
    out.size = head.size;
    out.framing = head.framing;
    out.content_length = head.content_length;
    out.keep_alive = head.keep_alive;
    out.framing_rewritten = head.framing_rewritten;
    if (head.host) out.host = std::string(*head.host);
    out.host_replaced = head.host_replaced;
  }
  return out;
}

Outcome read_whole(std::string_view bytes) {
  RequestHeadReader reader;
  return outcome_of(reader, reader.read(bytes));
}

// The same bytes arriving one at a time, each read seeing all that came so far, in a buffer that
// moves as it grows.
Outcome read_bytewise(std::string_view bytes) {
  RequestHeadReader reader;
  std::string received;
  Progress progress = Progress::kNeedMore;
  for (std::size_t at = 0; at < bytes.size() && progress == Progress::kNeedMore; ++at) {
    received.push_back(bytes[at]);
    received.shrink_to_fit();
    progress = reader.read(received);
  }
  return outcome_of(reader, progress);
}

// `piece` over and over, to at least `size` bytes.
std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

std::string lines(std::string_view start, std::string_view fields) {
  return std::string(start) + "\r\n" + std::string(fields) + "\r\n";
}

TEST(RequestHeadTest, AcceptedHeadsOfEveryForm) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> fields;
    BodyFraming framing;
    std::uint64_t length;
    bool keep_alive;
    bool framing_rewritten;
    std::optional<std::string> host;
    bool host_replaced;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"origin form", lines("GET /a?b HTTP/1.1", "Host: h.test\r\nAccept:  */* \t\r\n"),
       {"Host: h.test", "Accept: */*"}, BodyFraming::kNone, 0, true, false, "h.test", false},
      {"absolute form naming the Host it carries",
       lines("GET http://h.test:8080/p?q HTTP/1.1", "Host: h.test:8080\r\n"),
       {"Host: h.test:8080"}, BodyFraming::kNone, 0, true, false, "h.test:8080", false},
      // The target's authority, without its user information, is where the request goes.
      {"absolute form naming another host",
       lines("GET http://u:p@h.test:8080/p HTTP/1.1", "Host: other.test\r\n"),
       {"Host: other.test"}, BodyFraming::kNone, 0, true, false, "h.test:8080", true},
      {"absolute form without Host", lines("GET http://h.test/ HTTP/1.1", ""), {},
       BodyFraming::kNone, 0, true, false, std::nullopt, false},
      // CONNECT's fields are the proxy's own to read: none is hop-by-hop.
      {"authority form",
       lines("CONNECT h.test:443 HTTP/1.1",
             "Host: h.test:443\r\nProxy-Authorization: Basic eA==\r\nConnection: keep-alive\r\n"),
       {"Host: h.test:443", "Proxy-Authorization: Basic eA==", "Connection: keep-alive"},
       BodyFraming::kNone, 0, true, false, "h.test:443", false},
      // The largest port, however many zeros come first.
      {"the largest port", lines("GET http://h.test:0065535/ HTTP/1.1", "Host: h.test:65535\r\n"),
       {"Host: h.test:65535"}, BodyFraming::kNone, 0, true, false, "h.test:0065535", true},
      // The target's authority takes the place of a Host whose port names none.
      {"a Host port out of range beside an absolute target",
       lines("GET http://h.test:8080/ HTTP/1.1", "Host: h.test:99999\r\n"),
       {"Host: h.test:99999"}, BodyFraming::kNone, 0, true, false, "h.test:8080", true},
      {"asterisk form", lines("OPTIONS * HTTP/1.1", "Host: h.test\r\n"), {"Host: h.test"},
       BodyFraming::kNone, 0, true, false, "h.test", false},
      {"HTTP/1.0 closes by default", lines("GET / HTTP/1.0", ""), {}, BodyFraming::kNone, 0,
       false, false, std::nullopt, false},
      {"HTTP/1.0 kept alive", lines("GET / HTTP/1.0", "Connection: Keep-Alive\r\n"),
       {"Connection: Keep-Alive (hop)"}, BodyFraming::kNone, 0, true, false, std::nullopt, false},
      {"HTTP/1.1 asked to close", lines("GET / HTTP/1.1", "Connection: close\r\n"),
       {"Connection: close (hop)"}, BodyFraming::kNone, 0, false, false, std::nullopt, false},
      {"a plain length", lines("POST / HTTP/1.1", "Content-Length: 5\r\n"),
       {"Content-Length: 5"}, BodyFraming::kContentLength, 5, true, false, std::nullopt, false},
      {"a zero length", lines("POST / HTTP/1.1", "Content-Length: 0\r\n"),
       {"Content-Length: 0"}, BodyFraming::kContentLength, 0, true, false, std::nullopt, false},
      // Lengths that agree are one length, spelled anew when passed on.
      {"a list of equal lengths", lines("POST / HTTP/1.1", "Content-Length: 5, 5\r\n"),
       {"Content-Length: 5, 5"}, BodyFraming::kContentLength, 5, true, true, std::nullopt, false},
      {"equal lengths twice", lines("POST / HTTP/1.1", "Content-Length: 5\r\nContent-Length: 5\r\n"),
       {"Content-Length: 5", "Content-Length: 5"}, BodyFraming::kContentLength, 5, true, true,
       std::nullopt, false},
      {"a length with zeros in front", lines("POST / HTTP/1.1", "Content-Length: 005\r\n"),
       {"Content-Length: 005"}, BodyFraming::kContentLength, 5, true, true, std::nullopt, false},
      {"the largest length", lines("POST / HTTP/1.1", "Content-Length: 9223372036854775807\r\n"),
       {"Content-Length: 9223372036854775807"}, BodyFraming::kContentLength,
       9223372036854775807ull, true, false, std::nullopt, false},
      {"chunked", lines("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
       {"Transfer-Encoding: chunked"}, BodyFraming::kChunked, 0, true, false, std::nullopt, false},
      {"chunked in another case", lines("POST / HTTP/1.1", "Transfer-Encoding: Chunked\r\n"),
       {"Transfer-Encoding: Chunked"}, BodyFraming::kChunked, 0, true, true, std::nullopt, false},
      {"chunked after an empty element", lines("POST / HTTP/1.1", "Transfer-Encoding: ,chunked\r\n"),
       {"Transfer-Encoding: ,chunked"}, BodyFraming::kChunked, 0, true, true, std::nullopt, false},
      // Folded lines join with one space; the value lives in the reader.
      {"obs-fold", lines("GET / HTTP/1.1", "X-A: one\r\n  two\r\n\tthree \r\nX-B: b\r\n"),
       {"X-A: one two three", "X-B: b"}, BodyFraming::kNone, 0, true, false, std::nullopt, false},
      {"empty values", lines("GET / HTTP/1.1", "X-A:\r\nX-B: \t \r\n"), {"X-A: ", "X-B: "},
       BodyFraming::kNone, 0, true, false, std::nullopt, false},
      {"hop-by-hop fields",
       lines("GET http://h.test/ HTTP/1.1",
             "Host: h.test\r\nConnection: X-Foo , host, content-length, ,close\r\nx-foo: 1\r\n"
             "X-FOO: 2\r\nX-Foo-Not: 3\r\nKeep-Alive: 5\r\nTE: trailers\r\nUpgrade: h2c\r\n"
             "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\n"
             "Authorization: Basic eQ==\r\nContent-Length: 0\r\n"),
       {"Host: h.test", "Connection: X-Foo , host, content-length, ,close (hop)", "x-foo: 1 (hop)",
        "X-FOO: 2 (hop)", "X-Foo-Not: 3", "Keep-Alive: 5 (hop)", "TE: trailers (hop)",
        "Upgrade: h2c (hop)", "Proxy-Connection: keep-alive (hop)",
        "Proxy-Authorization: Basic eA== (hop)", "Authorization: Basic eQ==", "Content-Length: 0"},
       BodyFraming::kContentLength, 0, false, false, "h.test", false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pipelined = c.bytes + "GET /next HTTP/1.1\r\n\r\n";
    RequestHeadReader reader;
    ASSERT_EQ(reader.read(pipelined), Progress::kComplete) << reader.refusal().reason;
    const auto& head = reader.head();
    EXPECT_EQ(head.size, c.bytes.size());
    const auto outcome = outcome_of(reader, Progress::kComplete);
    EXPECT_EQ(outcome.fields, c.fields);
    EXPECT_EQ(head.framing, c.framing);
    EXPECT_EQ(head.content_length, c.length);
    EXPECT_EQ(head.keep_alive, c.keep_alive);
    EXPECT_EQ(head.framing_rewritten, c.framing_rewritten);
    EXPECT_EQ(outcome.host, c.host);
    EXPECT_EQ(head.host_replaced, c.host_replaced);
    // Views into the bytes read, not copies: the method and the target stand where they were
    // received.
    EXPECT_EQ(head.method_text.data(), pipelined.data());
    EXPECT_EQ(head.target.data(), pipelined.data() + head.method_text.size() + 1);
    EXPECT_EQ(read_bytewise(pipelined), outcome);
  }
}

TEST(RequestHeadTest, TheTargetIsReadOnceWithTheHead) {
  struct Case {
    std::string target;
    std::optional<shared::TargetForm> form;
    std::string host;
    std::string port;
    std::string path;
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      {"/p/q?x=1#f", shared::TargetForm::kOrigin, "", "", "/p/q", "x=1"},
      {"http://h.test:8080/p?x", shared::TargetForm::kAbsolute, "h.test", "8080", "/p", "x"},
      {"https://10.0.0.1.nip.io:8443", shared::TargetForm::kAbsolute, "10.0.0.1.nip.io", "8443", "",
       std::nullopt},
      {"http://h.test/{id}?f[a]=|", shared::TargetForm::kAbsolute, "h.test", "", "/{id}", "f[a]=|"},
      {"h.test:443", shared::TargetForm::kAuthority, "h.test", "443", "", std::nullopt},
      {"*", shared::TargetForm::kAsterisk, "", "", "*", std::nullopt},
      {"h.test", std::nullopt, "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string bytes = "GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    RequestHeadReader reader;
    ASSERT_EQ(reader.read(bytes), Progress::kComplete);
    const auto& parts = reader.target();
    ASSERT_EQ(parts.has_value(), c.form.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->form, *c.form);
    EXPECT_EQ(parts->authority.host, c.host);
    EXPECT_EQ(parts->authority.port.value_or(""), c.port);
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->query, c.query);
    if (*c.form == shared::TargetForm::kAbsolute) {
      EXPECT_EQ(parts->scheme, c.target.substr(0, c.target.find(':')));
    }
  }
}

TEST(RequestHeadTest, RefusedHeadsGetTheAnswerAndReasonOfTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
    std::string reason;
  };
  const std::string post = "POST http://h.test/ HTTP/1.1\r\nHost: h.test\r\n";
  const std::vector<Case> cases = {
      {"TLS instead of HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8), 400,
       "bad method"},
      {"a space before the method", " GET / HTTP/1.1\r\n\r\n", 400, "bad method"},
      {"an empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", 400, "bad method"},
      {"a control byte in the target", "GET /\x01 HTTP/1.1\r\n\r\n", 400, "bad target"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 400, "invalid HTTP version parsed"},
      {"HTTP/2.0 without its preface", "GET / HTTP/2.0\r\n\r\n", 400,
       "invalid HTTP version parsed"},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0,
       "invalid HTTP version parsed (found HTTP2 preface)"},
      // Wherever the parser stops: a client that sends HTTP/2's first line there speaks HTTP/2.
      {"the HTTP/2 preface after a request line", "GET / HTTP/1.1\r\nPRI * HTTP/2.0\r\n\r\n", 0,
       "invalid HTTP version parsed (found HTTP2 preface)"},
      // A line end other than CRLF is refused wherever it stands, whether a CRLF ends the head
      // later or never does.
      {"a bare LF ending the request line", "GET / HTTP/1.1\nHost: h\r\n\r\n", 400,
       "bad line ending"},
      {"a bare LF ending a field", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 400,
       "bad line ending"},
      {"a bare CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400, "bad line ending"},
      {"bare LFs only", "GET http://h/ HTTP/1.1\nHost: h\n\n", 400, "bad line ending"},
      {"a bare LF ending the head", "GET / HTTP/1.1\r\nHost: h\r\n\n", 400, "bad line ending"},
      {"a bare LF first", "\nGET / HTTP/1.1\r\n\r\n", 400, "bad line ending"},
      {"bare CRs only", "GET / HTTP/1.1\rHost: h\r\r", 400, "bad line ending"},
      // Of a bad method and a bad line end, the one that comes first is told, however the bytes
      // are cut.
      {"a bare LF before a method that is none",
       "\nG\x06"
       "ET / HTTP/1.1\r\n\r\n",
       400, "bad line ending"},
      {"a method that is none before a bare LF",
       "G\x06"
       "ET / HTTP/1.1\nHost: h\r\n\r\n",
       400, "bad method"},
      // The version is eight bytes whatever they are: read in pieces, the head is judged once
      // they are there, not at the first empty line.
      {"a version over empty lines", "GET /t x\r\n\r\n\r\nht", 400, "invalid HTTP version parsed"},
      {"whitespace before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400, "bad field"},
      {"a field without colon", "GET / HTTP/1.1\r\nBroken header\r\n\r\n", 400, "bad field"},
      {"a field that begins with a fold", "GET / HTTP/1.1\r\n X: y\r\n\r\n", 400, "bad field"},
      {"a fold of more than 4 KiB",
       "GET / HTTP/1.1\r\nX: a\r\n " + std::string(4100, 'b') + "\r\n\r\n", 400,
       "message head exceeds 65536 bytes"},
      {"lengths that differ", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400,
       "multiple Content-Length"},
      {"a length that is no number", post + "Content-Length: 1x\r\n\r\n", 400,
       "bad Content-Length"},
      {"a length beyond 63 bits", post + "Content-Length: 9223372036854775808\r\n\r\n", 400,
       "Content-Length out of range"},
      {"a length beyond 64 bits", post + "Content-Length: 18446744073709551616\r\n\r\n", 400,
       "bad Content-Length"},
      {"a coding the engine does not decode", post + "Transfer-Encoding: gzip\r\n\r\n", 400,
       "unsupported Transfer-Encoding"},
      {"not quite chunked", post + "Transfer-Encoding: xchunked\r\n\r\n", 400,
       "unsupported Transfer-Encoding"},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;q=1\r\n\r\n", 400,
       "unsupported Transfer-Encoding"},
      {"an empty Transfer-Encoding", post + "Transfer-Encoding: \r\n\r\n", 400,
       "unsupported Transfer-Encoding"},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "bad Transfer-Encoding"},
      {"chunked then a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400, "bad Content-Length"},
      {"a length then chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "bad Transfer-Encoding"},
      {"chunked then identity beside a length",
       post + "Transfer-Encoding: chunked, identity\r\nContent-Length: 3\r\n\r\n", 400,
       "both Transfer-Encoding and Content-Length in a request"},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "Transfer-Encoding in an HTTP/1.0 request"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400,
       "more than one Host field"},
      {"a Connection list that is no list", "GET / HTTP/1.1\r\nConnection: a b\r\n\r\n", 400,
       "bad value"},
      // A port above 65535 names no port, whatever a 16- or 32-bit reading would make of it.
      {"a target port above 65535", "GET http://h.test:65536/ HTTP/1.1\r\nHost: h.test\r\n\r\n",
       400, "port out of range in the request target"},
      {"a target port of 2^32 + 8080",
       "GET http://127.0.0.1:4294975376/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 400,
       "port out of range in the request target"},
      {"a target port out of range without Host", "GET http://[::1]:99999/ HTTP/1.1\r\n\r\n", 400,
       "port out of range in the request target"},
      {"a Host port above 65535", "GET / HTTP/1.1\r\nHost: h.test:99999\r\n\r\n", 400,
       "port out of range in the Host field"},
      {"a Host port with a sign", "GET / HTTP/1.1\r\nHost: h.test:+65536\r\n\r\n", 400,
       "port out of range in the Host field"},
      {"an IPv6 Host port", "GET / HTTP/1.1\r\nHost: [::1]:4294975376\r\n\r\n", 400,
       "port out of range in the Host field"},
      {"a CONNECT target port", "CONNECT h.test:65536 HTTP/1.1\r\nHost: h.test:443\r\n\r\n", 400,
       "port out of range in the request target"},
      {"a CONNECT Host port", "CONNECT h.test:443 HTTP/1.1\r\nHost: h.test:65536\r\n\r\n", 400,
       "port out of range in the Host field"},
      // The last "]:" of a bracketed Host begins its port, whatever brackets come before it.
      {"a Host port after a second bracket",
       "CONN [::1]299999 HTTP/1.1\r\nHost: [::1]:1]:99999\r\n\r\n", 400,
       "port out of range in the Host field"},
      {"an origin-form Host port after a second bracket",
       "GET / HTTP/1.1\r\nHost: [::1]:1]:99999\r\n\r\n", 400,
       "port out of range in the Host field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = read_whole(c.bytes);
    EXPECT_EQ(whole.progress, Progress::kRefused);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.reason, c.reason);
    EXPECT_EQ(read_bytewise(c.bytes), whole);
  }
}

// Only the head's own lines are judged: the body after it is anybody's bytes.
TEST(RequestHeadTest, LineEndsAfterTheHeadAreTheBodys) {
  const std::string head = lines("POST / HTTP/1.1", "Host: h\r\nContent-Length: 4\r\n");
  for (const std::string body : {"a\nb\r", "\n\n\n\n", "\r"}) {
    SCOPED_TRACE(body);
    const auto whole = read_whole(head + body);
    EXPECT_EQ(whole.progress, Progress::kComplete) << whole.reason;
    EXPECT_EQ(whole.size, head.size());
    EXPECT_EQ(read_bytewise(head + body), whole);
  }
}

// Heads as long as the bound allows, and longer ones, endless ones and swarms of tiny fields: the
// reader judges each without ever needing more than kHeaderLimit bytes, and holds no copy of them.
TEST(RequestHeadTest, HostileHeadsAreBoundedByTheHeadLimit) {
  const std::string start = "GET / HTTP/1.1\r\n";
  const auto padded_to = [&](std::size_t size) {
    // One field whose value fills the head to `size` bytes.
    const std::string field = "X: ";
    std::string head = start + field;
    head.append(size - head.size() - 4, 'v');
    return head + "\r\n\r\n";
  };
  {
    SCOPED_TRACE("a head of exactly the limit");
    const auto head = padded_to(kHeaderLimit);
    const auto whole = read_whole(head + "GET");
    EXPECT_EQ(whole.progress, Progress::kComplete);
    EXPECT_EQ(whole.size, kHeaderLimit);
  }
  {
    SCOPED_TRACE("a head one byte over the limit");
    const auto whole = read_whole(padded_to(kHeaderLimit + 1));
    EXPECT_EQ(whole.progress, Progress::kRefused);
    EXPECT_EQ(whole.reason, "message head exceeds 65536 bytes");
  }
  {
    SCOPED_TRACE("tiny fields up to the limit");
    std::string head = start;
    while (head.size() + 6 <= kHeaderLimit) head += "a:\r\n";
    head += "\r\n";
    const std::size_t before = t_heap_bytes;
    RequestHeadReader reader;
    ASSERT_EQ(reader.read(head), Progress::kComplete);
    EXPECT_EQ(reader.head().fields.size(), (head.size() - start.size() - 2) / 4);
    EXPECT_LE(t_heap_bytes - before, kHeaderLimit / 4 * sizeof(HeadField) * 2);
    // The next request reuses the storage.
    reader.reset();
    const std::size_t kept = t_heap_bytes - before;
    ASSERT_EQ(reader.read(head), Progress::kComplete);
    EXPECT_EQ(t_heap_bytes - before, kept);
  }
  {
    SCOPED_TRACE("folded values up to the limit");
    std::string head = start + "X: a";
    while (head.size() + 8 <= kHeaderLimit) head += "\r\n\t" + std::string(200, 'b');
    head += "\r\n\r\n";
    std::string short_folds = start;
    for (int i = 0; short_folds.size() + 100 <= kHeaderLimit; ++i) {
      short_folds += "X" + std::to_string(i) + ": a\r\n b\r\n";
    }
    short_folds += "\r\n";
    const std::size_t before = t_heap_bytes;
    RequestHeadReader reader;
    ASSERT_EQ(reader.read(head), Progress::kRefused);
    // Each fold is bounded by the parser; a head of short folds is read whole.
    reader.reset();
    ASSERT_EQ(reader.read(short_folds), Progress::kComplete);
    EXPECT_EQ(reader.head().fields.front().value, "a b");
    EXPECT_LE(t_heap_bytes - before, kHeaderLimit / 4 * sizeof(HeadField) * 2 + kHeaderLimit);
  }
  // Without an end, the reader refuses once the limit is reached, whatever the bytes are and
  // however they come: a caller never holds more than kHeaderLimit bytes of one head.
  const std::vector<std::pair<std::string, std::string>> endless = {
      {"one endless value", start + "X: " + std::string(200 * 1024, 'v')},
      {"endless fields", start + repeated("x-f: v\r\n", 200 * 1024)},
      {"an endless target", "GET /" + std::string(200 * 1024, 'p')},
      {"endless empty folds", start + "X: a" + repeated("\r\n ", 200 * 1024)},
      {"an endless method", std::string(200 * 1024, 'G')},
  };
  for (const auto& [name, bytes] : endless) {
    SCOPED_TRACE(name);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{65536}}) {
      const std::size_t before = t_heap_bytes;
      RequestHeadReader reader;
      std::string_view seen;
      Progress progress = Progress::kNeedMore;
      while (progress == Progress::kNeedMore && seen.size() < bytes.size()) {
        seen = std::string_view(bytes).substr(0, seen.size() + piece);
        progress = reader.read(seen);
        if (progress == Progress::kNeedMore) {
          EXPECT_LT(seen.size(), kHeaderLimit);
        }
      }
      ASSERT_EQ(progress, Progress::kRefused);
      EXPECT_EQ(reader.refusal().status, 400u);
      EXPECT_EQ(reader.refusal().reason, "message head exceeds 65536 bytes");
      EXPECT_LT(seen.size(), kHeaderLimit + piece);
      EXPECT_LE(t_heap_bytes - before, 64u);
    }
  }
}

// The head decides where its request goes, once: the scheme (an absolute-form target's, else
// "X-Forwarded-Proto: https", else http), the host as a name or address (what no name can hold is
// refused, whether or not a port follows it) and the port (the one named, else the scheme's).
TEST(RequestHeadTest, TheDestinationIsDecidedOnceWithTheHead) {
  using Outcome = shared::DestinationDecision::Outcome;
  using Kind = shared::Destination::HostKind;
  struct Row {
    std::string name;
    std::string head;
    Outcome outcome;
    std::string scheme;
    std::string host;
    Kind kind = Kind::kName;
    std::uint16_t port = 0;
    std::string_view reason = {};
  };
  const auto get = [](std::string target, std::string fields) {
    return "GET " + target + " HTTP/1.1\r\n" + fields + "\r\n";
  };
  const std::vector<Row> rows = {
      {"origin form", get("/p", "Host: web.internal\r\n"), Outcome::kDecided, "http",
       "web.internal", Kind::kName, 80},
      {"origin form with a port, in capitals", get("/p", "Host: WEB.Internal:8080\r\n"),
       Outcome::kDecided, "http", "web.internal", Kind::kName, 8080},
      {"forwarded https", get("/p", "Host: web.internal\r\nX-Forwarded-Proto: https\r\n"),
       Outcome::kDecided, "https", "web.internal", Kind::kName, 443},
      {"forwarded https with a port",
       get("/p", "Host: web.internal:8080\r\nx-forwarded-proto: https\r\n"), Outcome::kDecided,
       "https", "web.internal", Kind::kName, 8080},
      {"forwarded HTTPS is no https",
       get("/p", "Host: web.internal\r\nX-Forwarded-Proto: HTTPS\r\n"), Outcome::kDecided, "http",
       "web.internal", Kind::kName, 80},
      {"the first forwarded protocol counts",
       get("/p", "X-Forwarded-Proto: http\r\nHost: web.internal\r\nX-Forwarded-Proto: https\r\n"),
       Outcome::kDecided, "http", "web.internal", Kind::kName, 80},
      // The client's own hop's field is not the request's.
      {"forwarded protocol named by Connection",
       get("/p",
           "Host: web.internal\r\nConnection: x-forwarded-proto\r\nX-Forwarded-Proto: "
           "https\r\n"),
       Outcome::kDecided, "http", "web.internal", Kind::kName, 80},
      {"absolute https", get("https://web.internal/x", "Host: web.internal\r\n"), Outcome::kDecided,
       "https", "web.internal", Kind::kName, 443},
      {"absolute scheme beats the forwarded protocol",
       get("HTTP://web.internal/x", "Host: web.internal\r\nX-Forwarded-Proto: https\r\n"),
       Outcome::kDecided, "http", "web.internal", Kind::kName, 80},
      {"the target's authority replaces Host", get("http://web.internal:8081/x", "Host: other\r\n"),
       Outcome::kDecided, "http", "web.internal", Kind::kName, 8081},
      {"IPv6", get("/p", "Host: [2001:DB8::1]:9000\r\n"), Outcome::kDecided, "http", "2001:db8::1",
       Kind::kIpv6, 9000},
      {"IPv6 without a port", get("http://[::1]/p", "Host: x\r\n"), Outcome::kDecided, "http",
       "::1", Kind::kIpv6, 80},
      {"IPv4", get("/p", "Host: 192.0.2.7\r\n"), Outcome::kDecided, "http", "192.0.2.7",
       Kind::kIpv4, 80},
      {"a name that begins like an address", get("/p", "Host: 10.0.0.1.nip.io:81\r\n"),
       Outcome::kDecided, "http", "10.0.0.1.nip.io", Kind::kName, 81},
      {"CONNECT", "CONNECT db.example:5432 HTTP/1.1\r\nHost: db.example\r\n\r\n", Outcome::kDecided,
       "http", "db.example", Kind::kName, 5432},
      {"no Host", "GET /p HTTP/1.0\r\n\r\n", Outcome::kNoHost, "", ""},
      {"escaped dots with a port", get("/p", "Host: 127%2E0%2E0%2E1:8080\r\n"), Outcome::kRefused,
       "", "", Kind::kName, 0, shared::kHostFormsNoUri},
      {"escaped dots", get("/p", "Host: 127%2E0%2E0%2E1\r\n"), Outcome::kRefused, "", "",
       Kind::kName, 0, shared::kHostFormsNoUri},
      {"escaped digits", get("/p", "Host: %31%32%37.0.0.1\r\n"), Outcome::kRefused, "", "",
       Kind::kName, 0, shared::kHostFormsNoUri},
      {"an escaped letter", get("/p", "Host: %6Cocalhost\r\n"), Outcome::kRefused, "", "",
       Kind::kName, 0, shared::kHostFormsNoUri},
      {"an escape in the absolute form", get("http://127%2E0%2E0%2E1:8080/", "Host: x\r\n"),
       Outcome::kRefused, "", "", Kind::kName, 0, shared::kHostFormsNoUri},
      {"an escaped NUL", get("https://victim%00.a/", "Host: victim.a\r\n"), Outcome::kRefused, "",
       "", Kind::kName, 0, shared::kHostFormsNoUri},
      {"an underscore", get("/p", "Host: bad_host\r\n"), Outcome::kRefused, "", "", Kind::kName, 0,
       shared::kHostFormsNoUri},
      {"an empty Host", get("/p", "Host: \r\n"), Outcome::kRefused, "", "", Kind::kName, 0,
       shared::kHostFormsNoUri},
      {"bytes above ASCII", get("/p", "Host: caf\xC3\xA9.example\r\n"), Outcome::kRefused, "", "",
       Kind::kName, 0, shared::kHostNotVisibleAscii},
      {"an empty host in the target", get("http://:8080/p", "Host: web.internal\r\n"),
       Outcome::kRefused, "", "", Kind::kName, 0, shared::kTargetNamesNoHost},
      {"empty user information and host", get("http://@:8080/", "Host: web.internal\r\n"),
       Outcome::kRefused, "", "", Kind::kName, 0, shared::kTargetNamesNoHost},
      {"user information and an empty host", get("http://u@:8080/", "Host: web.internal\r\n"),
       Outcome::kRefused, "", "", Kind::kName, 0, shared::kTargetNamesNoHost},
  };
  RequestHeadReader reader;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reader.reset();
    ASSERT_EQ(reader.read(row.head), Progress::kComplete) << reader.refusal().reason;
    const auto& decision = reader.destination();
    EXPECT_EQ(decision.outcome, row.outcome);
    EXPECT_EQ(decision.reason, row.reason);
    if (row.outcome != Outcome::kDecided) {
      EXPECT_EQ(decision.decided(), nullptr);
      continue;
    }
    ASSERT_NE(decision.decided(), nullptr);
    EXPECT_EQ(decision.value.scheme, row.scheme);
    EXPECT_EQ(decision.value.host, row.host);
    EXPECT_EQ(decision.value.kind, row.kind);
    EXPECT_EQ(decision.value.port, row.port);
  }
}

// Once judged, a reading stays as it is whatever else arrives, until the next request.
TEST(RequestHeadTest, AJudgedHeadStaysJudgedUntilReset) {
  RequestHeadReader reader;
  const std::string first = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(reader.read(first), Progress::kComplete);
  EXPECT_EQ(reader.read(first + "garbage"), Progress::kComplete);
  EXPECT_EQ(reader.head().target, "/a");
  reader.reset();
  EXPECT_EQ(reader.read("GET /b HTTP/1.1\r\n"), Progress::kNeedMore);
  ASSERT_EQ(reader.read("GET /b HTTP/1.1\r\nX: y\r\n\r\n"), Progress::kComplete);
  EXPECT_EQ(reader.head().target, "/b");
  EXPECT_FALSE(reader.head().host);
  EXPECT_EQ(reader.head().fields.size(), 1u);
  reader.reset();
  ASSERT_EQ(reader.read("\x16"), Progress::kRefused);
  EXPECT_EQ(reader.read("GET / HTTP/1.1\r\n\r\n"), Progress::kRefused);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
