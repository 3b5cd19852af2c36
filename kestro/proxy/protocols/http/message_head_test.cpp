#include "kestro/proxy/protocols/http/message_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/proxy/protocols/http/http_headers/hop_by_hop.hpp"

namespace kestro::proxy::protocols::http {
namespace {

namespace beast_http = boost::beast::http;
using Progress = RequestHeadReader::Progress;

std::string wire_of(const MessageHead& head, bool lower_case_names = false) {
  std::string out(head.wire_size(), '\0');
  char* end = head.put_wire(out.data(), lower_case_names);
  EXPECT_EQ(static_cast<std::size_t>(end - out.data()), out.size());
  return out;
}

std::vector<std::pair<std::string, std::string>> fields_of(const MessageHead& head) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : head) {
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

// The head the steps get for `bytes`, read as the connection reads them.
struct ReadHead {
  RequestHeadReader reader;
  MessageHead head;
  explicit ReadHead(std::string_view bytes) {
    EXPECT_EQ(reader.read(bytes), Progress::kComplete) << reader.refusal().reason;
    head.assign_request(reader.head());
  }
};

TEST(MessageHeadTest, ARequestReadPassesOnWhatBelongsToTheNextHop) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string forwarded;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"a usual head passes as received",
       "GET /a?b HTTP/1.1\r\nHost: h.test\r\nAccept:  */* \t\r\nX-A: 1\r\nx-a: 2\r\n\r\n",
       "GET /a?b HTTP/1.1\r\nHost: h.test\r\nAccept: */*\r\nX-A: 1\r\nx-a: 2\r\n\r\n"},
      // The fields keep the order they came in, a name seen again included.
      {"fields of one name apart stay apart",
       "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nA: 3\r\n\r\n",
       "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nA: 3\r\n\r\n"},
      {"the hop's fields are left out",
       "GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\nConnection: X-Foo, close\r\nx-foo: 1\r\n"
       "X-Foo-Not: 3\r\nKeep-Alive: 5\r\nTE: trailers\r\nUpgrade: h2c\r\n"
       "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\n"
       "Authorization: Basic eQ==\r\nContent-Length: 0\r\n\r\n",
       "GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\nX-Foo-Not: 3\r\n"
       "Authorization: Basic eQ==\r\nContent-Length: 0\r\n\r\n"},
      {"a length in another spelling is written anew",
       "POST / HTTP/1.1\r\nContent-Length: 005\r\nX-A: 1\r\n\r\n",
       "POST / HTTP/1.1\r\nX-A: 1\r\nContent-Length: 5\r\n\r\n"},
      {"chunked in another spelling is written anew",
       "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nX-A: 1\r\n\r\n",
       "POST / HTTP/1.1\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"an absolute target's authority replaces Host",
       "GET http://u:p@h.test:8080/p HTTP/1.1\r\nHost: other.test\r\nX-A: 1\r\n\r\n",
       "GET http://u:p@h.test:8080/p HTTP/1.1\r\nX-A: 1\r\nHost: h.test:8080\r\n\r\n"},
      {"a folded value is joined",
       "GET / HTTP/1.1\r\nX-A: one\r\n  two\r\nX-B: b\r\n\r\n",
       "GET / HTTP/1.1\r\nX-A: one two\r\nX-B: b\r\n\r\n"},
      {"a method the engine does not know",
       "BREW /pot HTTP/1.0\r\nX-A: 1\r\n\r\n",
       "BREW /pot HTTP/1.0\r\nX-A: 1\r\n\r\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadHead read(c.bytes);
    EXPECT_EQ(wire_of(read.head), c.forwarded);
    EXPECT_FALSE(read.head.may_hold_hop_by_hop());
    // Nothing is left to remove.
    http_headers::remove_hop_by_hop_fields(read.head);
    EXPECT_EQ(wire_of(read.head), c.forwarded);
  }
}

TEST(MessageHeadTest, FieldsAreFoundByNameOrIdWithoutRegardToCase) {
  ReadHead read(
      "POST /p HTTP/1.1\r\nhost: h.test\r\nX-Trace: a\r\nCONTENT-TYPE: text/plain\r\n"
      "x-trace: b\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  const auto& head = read.head;
  EXPECT_EQ(head.method(), beast_http::verb::post);
  EXPECT_EQ(head.method_string(), "POST");
  EXPECT_EQ(head.target(), "/p");
  EXPECT_EQ(head.version(), 11u);
  EXPECT_EQ(head[beast_http::field::host], "h.test");
  EXPECT_EQ(head["HOST"], "h.test");
  EXPECT_EQ(head["x-TRACE"], "a");
  EXPECT_EQ(head.count("X-Trace"), 2u);
  EXPECT_EQ(head.count(beast_http::field::content_type), 1u);
  EXPECT_EQ(head[beast_http::field::content_type], "text/plain");
  EXPECT_EQ(head[beast_http::field::expect], "100-continue");
  EXPECT_EQ(head.find(beast_http::field::content_encoding), head.end());
  EXPECT_EQ(head.find("X-None"), head.end());
  EXPECT_EQ(head["X-None"], "");
  const auto it = head.find(beast_http::field::content_length);
  ASSERT_NE(it, head.end());
  EXPECT_EQ(it->name(), beast_http::field::content_length);
  EXPECT_EQ(it->name_string(), "Content-Length");
  EXPECT_EQ(head.content_length(), 3u);
  EXPECT_FALSE(head.chunked());
}

TEST(MessageHeadTest, EditsApplyInWireOrder) {
  ReadHead read(
      "GET /a HTTP/1.1\r\nHost: h.test\r\nAuthorization: old\r\nX-A: 1\r\nX-B: 2\r\n"
      "x-a: 3\r\nContent-Type: text/plain\r\n\r\n");
  auto& head = read.head;
  // Set: every field of the name goes, one comes at the end.
  head.set(beast_http::field::authorization, "Bearer t");
  // Insert: after the last field of the name.
  head.insert("X-A", "4");
  head.insert("X-New", "5");
  // Erase by name and by id.
  EXPECT_EQ(head.erase("x-b"), 1u);
  EXPECT_EQ(head.erase(beast_http::field::content_type), 1u);
  EXPECT_EQ(head.erase("X-Missing"), 0u);
  head.target("http://h.test/a");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "h.test"}, {"X-A", "1"}, {"x-a", "3"}, {"X-A", "4"}, {"Authorization", "Bearer t"},
      {"X-New", "5"}};
  EXPECT_EQ(fields_of(head), expected);
  EXPECT_EQ(wire_of(head),
            "GET http://h.test/a HTTP/1.1\r\nHost: h.test\r\nX-A: 1\r\nx-a: 3\r\nX-A: 4\r\n"
            "Authorization: Bearer t\r\nX-New: 5\r\n\r\n");
  // The slots follow the edits.
  head.insert(beast_http::field::content_type, "application/json");
  EXPECT_EQ(head[beast_http::field::content_type], "application/json");
  head.insert(beast_http::field::host, "second.test");
  EXPECT_EQ(head[beast_http::field::host], "h.test");
  EXPECT_EQ(head.erase(beast_http::field::host), 2u);
  EXPECT_EQ(head.find(beast_http::field::host), head.end());
  head.set(beast_http::field::host, "third.test");
  EXPECT_EQ(head["host"], "third.test");
  EXPECT_EQ(head[beast_http::field::content_type], "application/json");
  // Removing by position walks on.
  auto it = head.find("x-a");
  it = head.erase(it);
  EXPECT_EQ(it->value(), "3");
}

TEST(MessageHeadTest, AValueTakenFromTheHeadItselfSurvivesItsGrowth) {
  MessageHead head;
  head.method(beast_http::verb::get);
  head.target("/");
  head.insert("X-Long", std::string(300, 'v'));
  // The new value is a view of the head's own storage, which grows while it is copied.
  for (int i = 0; i < 5; ++i) head.set("X-Copy", head["X-Long"]);
  head.target(head.target());
  EXPECT_EQ(head["X-Copy"], std::string(300, 'v'));
  EXPECT_EQ(head.count("X-Copy"), 1u);
  EXPECT_EQ(head.target(), "/");
}

TEST(MessageHeadTest, ViewsMoveWithTheBytesTheyWereReadFrom) {
  // The connection's buffer is reused for the body: the head's bytes are copied once to a place
  // that stays put, and the views follow them there.
  std::string buffer =
      "PUT /x HTTP/1.1\r\nHost: h.test\r\nX-A: one\r\n two\r\nContent-Length: 4\r\n\r\nbody";
  RequestHeadReader reader;
  ASSERT_EQ(reader.read(buffer), Progress::kComplete);
  const std::size_t size = reader.head().size;
  const std::string kept = buffer.substr(0, size);
  MessageHead head;
  head.assign_request(reader.head(), buffer.data(), size, kept.data());
  const std::string expected =
      "PUT /x HTTP/1.1\r\nHost: h.test\r\nX-A: one two\r\nContent-Length: 4\r\n\r\n";
  std::fill(buffer.begin(), buffer.end(), '#');
  EXPECT_EQ(wire_of(head), expected);
  // A copy and a moved head read the same.
  MessageHead copy = head;
  MessageHead moved = std::move(head);
  EXPECT_EQ(wire_of(copy), expected);
  EXPECT_EQ(wire_of(moved), expected);
}

TEST(MessageHeadTest, AHeadMadeInPlaceOrGivenAHopFieldLosesTheHopsFields) {
  MessageHead made;
  made.method(beast_http::verb::get);
  made.target("/");
  made.insert(beast_http::field::connection, "X-Hop, keep-alive");
  made.insert("X-Hop", "1");
  made.insert("X-Keep", "2");
  made.insert(beast_http::field::te, "trailers");
  made.insert(beast_http::field::proxy_authorization, "Basic eDp5");
  made.insert(beast_http::field::host, "h.test");
  EXPECT_TRUE(made.may_hold_hop_by_hop());
  http_headers::remove_hop_by_hop_fields(made);
  EXPECT_EQ(wire_of(made), "GET / HTTP/1.1\r\nX-Keep: 2\r\nHost: h.test\r\n\r\n");

  ReadHead read("GET / HTTP/1.1\r\nHost: h.test\r\n\r\n");
  read.head.set(beast_http::field::upgrade, "h2c");
  EXPECT_TRUE(read.head.may_hold_hop_by_hop());
  http_headers::remove_hop_by_hop_fields(read.head);
  EXPECT_EQ(wire_of(read.head), "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n");
}

TEST(MessageHeadTest, StartLinesOfRequestsAndResponses) {
  MessageHead request;
  request.method_string("BREW");
  request.version(10);
  EXPECT_EQ(request.method(), beast_http::verb::unknown);
  // A request line without a target has no space for one.
  EXPECT_EQ(wire_of(request), "BREW HTTP/1.0\r\n\r\n");
  request.method_string("DELETE");
  EXPECT_EQ(request.method(), beast_http::verb::delete_);

  MessageHead response;
  response.result(404);
  response.insert("Content-Length", "0");
  response.insert("X-Mixed-Case", "v");
  EXPECT_FALSE(response.is_request());
  EXPECT_EQ(wire_of(response),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nX-Mixed-Case: v\r\n\r\n");
  EXPECT_EQ(wire_of(response, true),
            "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nx-mixed-case: v\r\n\r\n");
  response.reason("Gone Fishing");
  response.set(beast_http::field::transfer_encoding, "gzip, chunked");
  EXPECT_TRUE(response.chunked());
  EXPECT_EQ(wire_of(response),
            "HTTP/1.1 404 Gone Fishing\r\nContent-Length: 0\r\nX-Mixed-Case: v\r\n"
            "Transfer-Encoding: gzip, chunked\r\n\r\n");
}

TEST(MessageHeadTest, FieldsGroupByNameForTheRecords) {
  ReadHead read(
      "GET / HTTP/1.1\r\nX-A: 1\r\nHost: h\r\nx-a: 2\r\nX-Long-Unknown: 3\r\nHOST2: 4\r\n\r\n");
  read.head.insert("X-LONG-UNKNOWN", "5");
  std::vector<std::pair<std::string, std::string>> seen;
  read.head.for_each_grouped([&](std::string_view name, std::string_view value) {
    seen.emplace_back(std::string(name), std::string(value));
  });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"x-a", "1"},  {"x-a", "2"}, {"host", "h"}, {"x-long-unknown", "3"}, {"x-long-unknown", "5"},
      {"host2", "4"}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
