// A served connection end to end on loopback: a raw client socket, the engine serving it on the
// test runtime, and a real server workload behind it.
#include "kestro/proxy/protocols/http/serving.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "kestro/core/clock.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/proxy/event_sending/event_queuing_mocks.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using core::log::Level;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http";
using testing_support::get;
using testing_support::ServedConnection;

TEST(ServingTest, ForwardsAbsoluteFormRequestsOnOneKeptAliveConnection) {
  testing::TestHttpServer server;
  server.on("/a", testing::ScriptedReply::text(200, "first"));
  server.on("/b", testing::ScriptedReply::redirect(302, "http://elsewhere.test/"));
  ServedConnection served;
  const std::string host = fmt::format("127.0.0.1:{}", server.port());

  served.send(get(server.url("/a?x=1"), host));
  auto first = served.read_response();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "first");

  // A redirect is the client's answer, not something the engine follows.
  served.send(get(server.url("/b"), host));
  auto second = served.read_response();
  EXPECT_EQ(second.result_int(), 302);
  EXPECT_EQ(second[beast_http::field::location], "http://elsewhere.test/");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Origin form toward the server workload, query and Host kept; a new connection each time.
  EXPECT_EQ(requests[0].target, "/a?x=1");
  EXPECT_EQ(requests[0].headers.get("host"), host);
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// The chain's events go to the connection's queue, whatever queue it is: the request's and then
// the response's, and none to the process-wide queue.
TEST(ServingTest, TheChainsEventsGoToTheConnectionsQueue) {
  using ::testing::AllOf;
  using ::testing::HasSubstr;
  testing::TestHttpServer server;
  server.on("/a", testing::ScriptedReply::text(200, "first"));
  auto queue = std::make_shared<::testing::StrictMock<event_sending::MockEventQueuing>>();
  {
    ::testing::InSequence in_order;
    for (const std::string_view type : {"request", "response"}) {
      EXPECT_CALL(*queue, queue_event(AllOf(
                              HasSubstr(fmt::format(R"("eventType":"{}.{}")", "unspecified", type)),
                              HasSubstr(R"("connectionId":"connection-1")"))))
          .WillOnce([](std::string) { return event_sending::MockEventQueuing::queued(); });
    }
  }
  ConnectionServices services;
  services.event_queue = queue;
  const auto process_wide = event_sending::global_event_queue().size_now();
  ServedConnection served(core::system_clock(), services);

  served.send(get(server.url("/a"), fmt::format("127.0.0.1:{}", server.port())));
  const auto response = served.read_response();
  EXPECT_EQ(response.result_int(), 200);
  served.client().close();
  served.wait_done();
  EXPECT_EQ(event_sending::global_event_queue().size_now(), process_wide);
}

TEST(ServingTest, OriginFormGoesWhereTheHostHeaderPoints) {
  testing::TestHttpServer server;
  server.on("/items", testing::ScriptedReply::text(200, "items"));
  ServedConnection served;
  served.send(get("/items?x=1", fmt::format("127.0.0.1:{}", server.port())));
  auto response = served.read_response();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "items");
  EXPECT_EQ(server.requests().at(0).target, "/items?x=1");
}

TEST(ServingTest, TheEnginesOwnAnswers) {
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
    // Whether the filter chains ran (their timing lines).
    bool chained;
    // The Allow field of the answer.
    std::string allow = "";
  };
  // The default listener ports (8000 and 38080) count as the proxy's own while none are set.
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\n\r\n", 400, "", true},
      {get("http://127.0.0.1:8000/", "127.0.0.1:8000"), 403,
       "Agent Proxy not allowed to connect to itself.", true},
      {get("/", "[::1]:38080"), 403, "Agent Proxy not allowed to connect to itself.", true},
      {get("/", "[::ffff:127.0.0.1]:8000"), 403, "Agent Proxy not allowed to connect to itself.",
       true},
      {"CONNECT example.test HTTP/1.1\r\nHost: example.test\r\n\r\n", 400, "", false},
      // An origin that echoes a TRACE would hand the client the credentials injected into it.
      {"TRACE http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\nMax-Forwards: 3\r\n\r\n", 405,
       "", false, "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, CONNECT"},
      {"TRACE / HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", 405, "", false,
       "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, CONNECT"},
      {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:9\r\nMax-Forwards: 0\r\n\r\n", 200, "", false,
       "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, CONNECT"},
      {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:9\r\nMax-Forwards: 00000000000000000000000\r\n\r\n",
       200, "", false, "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, CONNECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    testing::LogCapture logs;
    ServedConnection served;
    served.send(c.request);
    auto response = served.read_response();
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response[beast_http::field::allow], c.allow);
    // Nothing follows the answer: the next bytes are those of the next request's answer.
    EXPECT_EQ(served.client().available(), 0u);
    const auto timings = logs.records_for("kestro_proxy::filter_chain");
    EXPECT_EQ(timings.size(), c.chained ? 2u : 0u);
  }
}

TEST(ServingTest, PipelinedRequestsAreAnsweredInOrder) {
  testing::TestHttpServer server;
  server.on("/1", testing::ScriptedReply::text(200, "one"));
  server.on("/2", testing::ScriptedReply::text(200, "two"));
  ServedConnection served;
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  served.send(get(server.url("/1"), host) + get(server.url("/2"), host));
  EXPECT_EQ(served.read_response().body(), "one");
  EXPECT_EQ(served.read_response().body(), "two");
}

TEST(ServingTest, ChunkedRequestBodyReachesTheServerWorkload) {
  testing::TestHttpServer server;
  server.on("/upload", testing::ScriptedReply::text(201, "stored"));
  ServedConnection served;
  served.send(
      fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                  server.url("/upload"), server.port()));
  auto response = served.read_response();
  EXPECT_EQ(response.result_int(), 201);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "hello world");
}

TEST(ServingTest, UnreachableServerWorkloadGets504AndTheConnectionStays) {
  // A port that nothing listens on: bind, note it, close.
  std::uint16_t port;
  {
    tcp::acceptor probe(testing::test_runtime().io_context(),
                        tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  testing::LogCapture logs;
  ServedConnection served;
  served.send(get(fmt::format("http://127.0.0.1:{}/", port), fmt::format("127.0.0.1:{}", port)));
  auto response = served.read_response();
  EXPECT_EQ(response.result_int(), 504);
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(response[beast_http::field::content_length], "0");
  bool logged = false;
  for (const auto& record : logs.records_for("kestro_proxy::protocols::http::filters")) {
    logged |= record.level == Level::Error &&
              record.message.starts_with(
                  "Error occurred while attempting to connect to the server workload error trying "
                  "to connect: tcp connect error:");
  }
  EXPECT_TRUE(logged);
  // Still serving: a second request gets its answer too.
  served.send(get(fmt::format("http://127.0.0.1:{}/", port), fmt::format("127.0.0.1:{}", port)));
  EXPECT_EQ(served.read_response().result_int(), 504);
}

TEST(ServingTest, ConnectionFailuresAndCleanEndsAreLoggedAsTheyAre) {
  struct Case {
    std::string bytes;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 serve connection failed: invalid HTTP version parsed (found HTTP2 preface)"},
      {"GET / HTTP/1.1\r\nHost: a\r\nBroken header\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHo", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    testing::LogCapture logs;
    ServedConnection served;
    if (!c.bytes.empty()) served.send(c.bytes);
    served.client().shutdown(tcp::socket::shutdown_send);
    served.wait_done();
    const auto warnings = logs.records_for(std::string(kTarget));
    if (c.bytes.empty()) {
      // The client went away without a request: a clean end.
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, Level::Warn);
      EXPECT_TRUE(warnings[0].message.starts_with("HTTP/1.1 serve connection failed: "));
      if (c.warning) {
        EXPECT_EQ(warnings[0].message, *c.warning);
      }
    }
  }
}

// What a hostile client may send on one connection, and what it gets: every row ends in 400 and a
// closed connection, the engine keeps serving, and a request hidden in a body never reaches the
// server workload as a request of its own.
TEST(ServingTest, MessagesThatCannotBeServedSafelyGet400AndEndTheConnection) {
  testing::TestHttpServer server;
  server.on("/", testing::ScriptedReply::text(200, "ok"));
  server.on("/smuggled", testing::ScriptedReply::text(200, "smuggled"));
  const std::string target = server.url("/");
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  const auto post = [&](std::string_view framing, std::string_view body,
                        std::string_view version = "HTTP/1.1") {
    return fmt::format("POST {} {}\r\nHost: {}\r\n{}\r\n{}", target, version, host, framing, body);
  };
  const std::string hidden =
      fmt::format("0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: {}\r\n\r\n", host);
  const std::string chunk = "4\r\naaaa\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    // The reason after "HTTP/1.1 serve connection failed: "; empty: any.
    std::string reason;
    // Nothing of the request may reach the server workload.
    bool forwards_nothing;
  };
  const std::vector<Case> cases = {
      {"chunked then identity",
       post("Transfer-Encoding: chunked, identity\r\nContent-Length: " +
                std::to_string(hidden.size()) + "\r\n",
            hidden),
       "both Transfer-Encoding and Content-Length in a request", true},
      {"not quite chunked", post("Transfer-Encoding: xchunked\r\n", hidden),
       "unsupported Transfer-Encoding", true},
      {"a coding the engine does not decode", post("Transfer-Encoding: gzip\r\n", hidden),
       "unsupported Transfer-Encoding", true},
      {"chunked twice",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", hidden), "", true},
      {"chunked in HTTP/1.0", post("Transfer-Encoding: chunked\r\n", hidden, "HTTP/1.0"),
       "Transfer-Encoding in an HTTP/1.0 request", true},
      {"chunked with a length", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", hidden),
       "", true},
      {"a head over the limit",
       fmt::format("GET {}?{} HTTP/1.1\r\nHost: {}\r\n\r\n", target, std::string(70 * 1024, 'q'),
                   host),
       "message head exceeds 65536 bytes", true},
      {"a head of ten thousand fields",
       [&] {
         std::string fields;
         for (int i = 0; i < 10000; ++i) fields += fmt::format("x-{}: v\r\n", i);
         return post(fields + "Content-Length: 0\r\n", "");
       }(),
       "message head exceeds 65536 bytes", true},
      // The parser takes a head's first fields as they come: the bound is of the head as a whole.
      {"a head just over the limit in many fields",
       [&] {
         std::string fields;
         for (int i = 0; fields.size() < kHeaderLimit; ++i) {
           fields += fmt::format("x-{:04}: {}\r\n", i, std::string(100, 'v'));
         }
         return post(fields + "Content-Length: 0\r\n", "");
       }(),
       "message head exceeds 65536 bytes", true},
      {"random bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "", true},
      // Bodies that break after the head: the request may be on its way, the answer is still 400.
      {"a trailer value the parser could not store",
       post("Transfer-Encoding: chunked\r\n",
            chunk + "0\r\nX: " + std::string(65534, 't') + "\r\n\r\n"),
       "chunk size line or trailer section exceeds 65536 bytes", false},
      {"trailer lines without end",
       post("Transfer-Encoding: chunked\r\n",
            [&] {
              std::string trailer = chunk + "0\r\n";
              for (int i = 0; i < 20000; ++i) trailer += "X: y\r\n";
              return trailer;
            }()),
       "chunk size line or trailer section exceeds 65536 bytes", false},
      {"a chunk extension over the line limit",
       post("Transfer-Encoding: chunked\r\n",
            "4;" + std::string(5000, 'x') + "\r\naaaa\r\n0\r\n\r\n"),
       "chunk size line exceeds 4096 bytes", false},
      {"a chunk extension without end",
       post("Transfer-Encoding: chunked\r\n", "4;" + std::string(200 * 1024, 'x')),
       "chunk size line or trailer section exceeds 65536 bytes", false},
      {"a malformed chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\naaaa\r\n0\r\n\r\n"),
       "", false},
      // Lines that end with a bare LF, as `printf ... | nc` sends them: refused, never waited on.
      {"a head of bare LFs", fmt::format("GET {} HTTP/1.1\nHost: {}\n\n", target, host),
       "bad line ending", true},
      {"chunk-size lines of bare LFs", post("Transfer-Encoding: chunked\r\n", "4\naaaa\n0\n\n"),
       "bad line ending", false},
      {"a trailer of bare LFs", post("Transfer-Encoding: chunked\r\n", chunk + "0\r\nX: y\n\n"),
       "bad line ending", false},
      // Which of them the request is meant for is anybody's guess.
      {"two Host fields",
       fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nHost: 127.0.0.1:9\r\n\r\n", target, host),
       "more than one Host field", true},
      // Beyond what next hops read as a length.
      {"a length beyond 63 bits", post("Content-Length: 9223372036854775808\r\n", "abcde"),
       "Content-Length out of range", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    testing::LogCapture logs;
    ServedConnection served;
    served.send(c.bytes);
    served.client().shutdown(tcp::socket::shutdown_send);
    auto response = served.read_response();
    EXPECT_EQ(response.result_int(), 400);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(response[beast_http::field::connection], "close");
    EXPECT_TRUE(served.closed_by_engine());
    served.wait_done();
    // The serving's own lines, not those of the filters below it.
    std::vector<testing::CapturedRecord> warnings;
    for (const auto& record : logs.records_for(std::string(kTarget))) {
      if (record.target == kTarget && record.level <= Level::Warn) warnings.push_back(record);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, Level::Warn);
    if (!c.reason.empty()) {
      EXPECT_EQ(warnings[0].message, "HTTP/1.1 serve connection failed: " + c.reason);
    }
    for (const auto& request : server.requests()) EXPECT_NE(request.path(), "/smuggled");
    if (c.forwards_nothing) {
      EXPECT_EQ(server.requests().size(), before);
    }
  }
  // Each of them ended only its own connection.
  ServedConnection served;
  served.send(get(target, host));
  EXPECT_EQ(served.read_response().body(), "ok");
}

// What the server workload gets is the engine's own head: the client's hop-by-hop fields gone, the
// framing written anew, and the Host of an absolute-form request its target's authority.
TEST(ServingTest, TheForwardedHeadIsTheEnginesOwn) {
  testing::TestHttpServer server;
  server.on("/h", testing::ScriptedReply::text(200, "ok"));
  const std::string authority = fmt::format("127.0.0.1:{}", server.port());
  struct Case {
    std::string name;
    std::string request;
    std::vector<net::HeaderMap::Entry> headers;
    std::string body;
  };
  const auto request = [&](std::string_view method, std::string_view host, std::string_view fields,
                           std::string_view body = "") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}\r\n{}", method, server.url("/h"), host,
                       fields, body);
  };
  const std::vector<Case> cases = {
      {"another Host than the target's",
       request("GET", "127.0.0.1:9", ""),
       {{"host", authority}, {"connection", "close"}},
       ""},
      {"fields of the client's hop",
       request("GET", authority,
               "Connection: Authorization, X-Foo, Host, close\r\nAuthorization: Basic client\r\n"
               "X-Foo: bar\r\nKeep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\nTE: "
               "trailers\r\nUpgrade: websocket\r\nX-Stay: 1\r\n"),
       {{"host", authority}, {"x-stay", "1"}, {"connection", "close"}},
       ""},
      {"a length list",
       request("POST", authority, "Content-Length: 5, 5\r\n", "abcde"),
       {{"host", authority}, {"content-length", "5"}, {"connection", "close"}},
       "abcde"},
      {"two equal lengths, one named by Connection",
       request("POST", authority,
               "Connection: Content-Length\r\nContent-Length: 5\r\nContent-Length: 5\r\n", "abcde"),
       {{"host", authority}, {"content-length", "5"}, {"connection", "close"}},
       "abcde"},
      {"a chunked list with an empty element",
       request("POST", authority, "Transfer-Encoding: ,chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n"),
       {{"host", authority}, {"transfer-encoding", "chunked"}, {"connection", "close"}},
       "abcde"},
      {"an OPTIONS with hops left",
       fmt::format("OPTIONS {} HTTP/1.1\r\nHost: {}\r\nMax-Forwards: 3\r\n\r\n", server.url("/h"),
                   authority),
       {{"host", authority}, {"max-forwards", "2"}, {"connection", "close"}},
       ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ServedConnection served;
    served.send(c.request);
    auto response = served.read_response();
    EXPECT_EQ(response.result_int(), 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), i + 1);
    const auto& received = requests[i].headers;
    EXPECT_EQ(std::vector<net::HeaderMap::Entry>(received.begin(), received.end()), c.headers);
    EXPECT_EQ(requests[i].body, c.body);
  }
}

// A response whose body breaks before any of it went out gets the engine's 504 instead.
TEST(ServingTest, AResponseThatBreaksBeforeItsFirstByteBecomes504) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread upstream([&] {
    tcp::socket socket(io);
    acceptor.accept(socket);
    std::string head;
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
    const std::string_view answer =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nnot a chunk\r\n";
    asio::write(socket, asio::buffer(answer));
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    char byte;
    while (socket.read_some(asio::buffer(&byte, 1), ec) == 1) {
    }
  });
  const std::string authority = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());
  ServedConnection served;
  served.send(get("http://" + authority + "/", authority));
  std::string answer;
  boost::system::error_code ec;
  asio::read(served.client(), asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer,
            "HTTP/1.1 504 Gateway Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  served.wait_done();
  upstream.join();
}

TEST(ServingTest, AChunkedBodyWithinEveryBoundIsServed) {
  testing::TestHttpServer server;
  server.on("/", testing::ScriptedReply::text(200, "ok"));
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  ServedConnection served;
  // A chunk-size line at its limit and a trailer of 60 KiB.
  const std::string body = "4;" + std::string(shared::kChunkLineLimit - 2, 'x') +
                           "\r\naaaa\r\n0\r\nX: " + std::string(60 * 1024, 't') + "\r\n\r\n";
  served.send(fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: chunked\r\n\r\n{}",
                          server.url("/"), host, body));
  EXPECT_EQ(served.read_response().body(), "ok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "aaaa");
}

TEST(ServingTest, IdleConnectionClosesOneSecondAfterTheTimeOutWithTheConfiguredSeconds) {
  auto clock = std::make_shared<core::ManualClock>();
  testing::LogCapture logs;
  ServedConnection served(clock);
  // The watcher's first check is at the start; the next one at the time-out + 1 s.
  auto wait_for_sleeper = [&] {
    while (clock->sleepers() == 0) std::this_thread::yield();
  };
  wait_for_sleeper();
  clock->advance(std::chrono::seconds(3600));
  EXPECT_FALSE(logs.contains(Level::Warn, kTarget,
                             "Closing persistent HTTP/1.1 connection after inactivity of 3600 "
                             "seconds."));
  clock->advance(std::chrono::seconds(1));
  served.wait_done();
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                            "Closing persistent HTTP/1.1 connection after inactivity of 3600 "
                            "seconds."));
  EXPECT_TRUE(served.closed_by_engine());
  clock->drop_sleepers();
}

TEST(ServingTest, ARequestRestartsTheIdleTime) {
  auto clock = std::make_shared<core::ManualClock>();
  testing::TestHttpServer server;
  server.on("/", testing::ScriptedReply::text(200, "ok"));
  testing::LogCapture logs;
  ServedConnection served(clock);
  while (clock->sleepers() == 0) std::this_thread::yield();
  clock->advance(std::chrono::seconds(3000));
  served.send(get(server.url("/"), fmt::format("127.0.0.1:{}", server.port())));
  EXPECT_EQ(served.read_response().result_int(), 200);
  // 3601 s after the start the watcher finds the request 601 s old and sleeps on.
  clock->advance(std::chrono::seconds(601));
  while (clock->sleepers() == 0) std::this_thread::yield();
  EXPECT_FALSE(logs.contains(Level::Warn, kTarget,
                             "Closing persistent HTTP/1.1 connection after inactivity of 3600 "
                             "seconds."));
  // It wakes at the request's start + 3601 s and closes.
  clock->advance(std::chrono::seconds(3000));
  served.wait_done();
  EXPECT_TRUE(served.closed_by_engine());
  clock->drop_sleepers();
}

// A request still waiting for the server workload when the idle close comes is abandoned by the
// connection: nothing blames the server workload at ERROR. The same wait ended by the server
// workload itself is its failure, and is logged as one.
TEST(ServingTest, ARequestAbandonedByTheIdleCloseIsNoServerWorkloadError) {
  struct Case {
    std::string name;
    bool idle_close;
  };
  for (const Case& c : {Case{"idle close", true}, Case{"server workload closes", false}}) {
    SCOPED_TRACE(c.name);
    auto& io = testing::test_runtime().io_context();
    // Takes the request and answers nothing.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = silent.local_endpoint().port();
    auto clock = std::make_shared<core::ManualClock>();
    testing::LogCapture logs;
    ServedConnection served(clock);
    while (clock->sleepers() == 0) std::this_thread::yield();
    served.send(
        get(fmt::format("http://127.0.0.1:{}/slow", port), fmt::format("127.0.0.1:{}", port)));
    tcp::socket upstream(io);
    silent.accept(upstream);
    std::string request;
    char byte;
    boost::system::error_code ec;
    while (!request.ends_with("\r\n\r\n") && upstream.read_some(asio::buffer(&byte, 1), ec) == 1)
      request += byte;
    // Whether the engine is already reading the answer's head or about to, the request is
    // abandoned the same way: the idle close or the server workload's close ends it.
    if (!c.idle_close) {
      upstream.close();
      EXPECT_EQ(served.read_response().result_int(), 504);
    }
    clock->advance(std::chrono::seconds(3601));
    served.wait_done();
    EXPECT_TRUE(served.closed_by_engine());
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                              "Closing persistent HTTP/1.1 connection after inactivity of 3600 "
                              "seconds."));
    bool server_blamed = false;
    for (const auto& record : logs.records_for("kestro_proxy")) {
      if (record.level == Level::Error) {
        server_blamed |= record.message.starts_with(
            "Error occurred while attempting to connect to the server workload error reading the "
            "response head: ");
        EXPECT_FALSE(c.idle_close) << record.target << ": " << record.message;
      }
    }
    EXPECT_EQ(server_blamed, !c.idle_close);
    clock->drop_sleepers();
  }
}

// The descriptors this process holds.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Reads a request head from `socket`; false when the connection ends first.
bool read_request_head(tcp::socket& socket) {
  std::string request;
  char byte;
  boost::system::error_code ec;
  while (!request.ends_with("\r\n\r\n")) {
    if (socket.read_some(asio::buffer(&byte, 1), ec) != 1) return false;
    request += byte;
  }
  return true;
}

// Whether `socket` reads the end of its stream (or a reset) within `bound`.
bool ends_within(tcp::socket& socket, std::chrono::milliseconds bound) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  char byte;
  boost::system::error_code ec;
  return socket.read_some(asio::buffer(&byte, 1), ec) == 0 && ec;
}

// A client that leaves while its request waits for the server workload's answer (it closes, ends
// its sending side, or resets) has gone: the request is abandoned at once, its server connection
// closed and its descriptors freed, with no answer and no failure logged. Ending only the sending
// side counts as leaving too, as it does for nginx by default.
TEST(ServingTest, AClientThatLeavesWhileItsRequestWaitsIsAbandonedAtOnce) {
  enum class Leaves { kCloses, kEndsItsSendingSide, kResets };
  // The first exchange opens descriptors that stay for the process (three, lazily), so it runs
  // once as a warm-up whose descriptor count is not judged.
  bool warm_up = true;
  for (const auto leaves :
       {Leaves::kCloses, Leaves::kCloses, Leaves::kEndsItsSendingSide, Leaves::kResets}) {
    SCOPED_TRACE(static_cast<int>(leaves));
    auto& io = testing::test_runtime().io_context();
    // Takes the request and answers nothing.
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = silent.local_endpoint().port();
    testing::LogCapture logs;
    const auto descriptors_before = open_descriptors();
    auto served = std::make_unique<ServedConnection>();
    served->send(
        get(fmt::format("http://127.0.0.1:{}/slow", port), fmt::format("127.0.0.1:{}", port)));
    tcp::socket upstream(io);
    silent.accept(upstream);
    // The request is out: from here on nothing more is read from the client, so its leaving is
    // seen whether it comes before the engine waits for the answer's head or while it does.
    ASSERT_TRUE(read_request_head(upstream));

    const auto left_at = std::chrono::steady_clock::now();
    auto& client = served->client();
    switch (leaves) {
      case Leaves::kCloses:
        client.close();
        break;
      case Leaves::kEndsItsSendingSide:
        client.shutdown(tcp::socket::shutdown_send);
        break;
      case Leaves::kResets:
        client.set_option(asio::socket_base::linger(true, 0));
        client.close();
        break;
    }
    // The server workload's connection ends promptly, long before any limit of the engine.
    EXPECT_TRUE(ends_within(upstream, std::chrono::milliseconds(5000)));
    EXPECT_LT(std::chrono::steady_clock::now() - left_at, std::chrono::seconds(5));
    served->wait_done();
    if (leaves == Leaves::kEndsItsSendingSide) {
      // No answer: the connection just ends.
      std::array<char, 64> rest{};
      boost::system::error_code ec;
      const auto n = client.read_some(asio::buffer(rest), ec);
      EXPECT_EQ(n, 0u) << std::string_view(rest.data(), n);
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    for (const auto& record : logs.records_for("kestro_proxy")) {
      EXPECT_NE(record.level, Level::Error) << record.target << ": " << record.message;
      EXPECT_NE(record.level, Level::Warn) << record.target << ": " << record.message;
    }
    EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                              leaves == Leaves::kResets
                                  ? "The client workload left while its request waited for the "
                                    "server workload (Connection reset by peer); the request is "
                                    "abandoned."
                                  : "The client workload left while its request waited for the "
                                    "server workload (end of stream); the request is abandoned."));
    // Every descriptor of the exchange is given back.
    upstream.close();
    served.reset();
    if (std::exchange(warm_up, false)) continue;
    EXPECT_TRUE(testing_support::eventually([&] {
      return open_descriptors() <= descriptors_before;
    })) << open_descriptors()
        << " descriptors, " << descriptors_before << " before";
  }
}

// A second request that arrives while the first waits for its answer is not taken for the
// client's leaving: it stays unread until the first is answered, and then is answered in turn.
TEST(ServingTest, ARequestPipelinedWhileTheFirstWaitsIsAnsweredAfterIt) {
  testing::TestHttpServer server;
  auto slow = testing::ScriptedReply::text(200, "first");
  slow.delay_before_head = std::chrono::milliseconds(500);
  server.on("/first", slow);
  server.on("/second", testing::ScriptedReply::text(200, "second"));
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  testing::LogCapture logs;
  ServedConnection served;
  const auto start = std::chrono::steady_clock::now();
  served.send(get(server.url("/first"), host));
  // The first request is out and waits for its answer.
  ASSERT_TRUE(testing_support::eventually([&] { return server.requests().size() == 1; }));
  served.send(get(server.url("/second"), host));
  auto first = served.read_response();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "first");
  auto second = served.read_response();
  EXPECT_EQ(second.result_int(), 200);
  EXPECT_EQ(second.body(), "second");
  // The second is not left waiting for another readiness of the socket (or the idle time-out).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/first");
  EXPECT_EQ(requests[1].target, "/second");
  // The connection goes on: a third request is served on it.
  served.send(get(server.url("/second"), host));
  EXPECT_EQ(served.read_response().body(), "second");
}

// A byte of a long pattern whose every position can be checked on its own: a lost, repeated or
// reordered piece shows at once.
char pattern_byte(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

TEST(ServingTest, BodiesOf64MiBStreamBothWays) {
  constexpr std::size_t kSize = 64u << 20;
  auto& io = testing::test_runtime().io_context();
  // The server workload: counts an upload without keeping it, then sends a download.
  tcp::acceptor upstream(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    try {
      for (int exchange = 0; exchange < 2; ++exchange) {
        tcp::socket socket(io);
        upstream.accept(socket);
        boost::beast::flat_buffer buffer;
        beast_http::request_parser<beast_http::buffer_body> parser;
        parser.body_limit(boost::none);
        beast_http::read_header(socket, buffer, parser);
        bool same = true;
        std::size_t count = 0;
        char chunk[65536];
        while (!parser.is_done()) {
          parser.get().body().data = chunk;
          parser.get().body().size = sizeof(chunk);
          boost::system::error_code ec;
          beast_http::read(socket, buffer, parser, ec);
          if (ec && ec != beast_http::error::need_buffer) break;
          const std::size_t got = sizeof(chunk) - parser.get().body().size;
          for (std::size_t i = 0; i < got; ++i) same &= chunk[i] == pattern_byte(count + i);
          count += got;
        }
        if (exchange == 0) {
          const std::string text = fmt::format("{}:{}", count, same);
          asio::write(socket,
                      asio::buffer(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}",
                                               text.size(), text)));
        } else {
          asio::write(socket, asio::buffer(fmt::format(
                                  "HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kSize)));
          for (std::size_t offset = 0; offset < kSize; offset += sizeof(chunk)) {
            for (std::size_t i = 0; i < sizeof(chunk); ++i) chunk[i] = pattern_byte(offset + i);
            asio::write(socket, asio::buffer(chunk));
          }
        }
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "server workload: " << e.what();
    }
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{server};
  testing::LogCapture logs;
  try {
    ServedConnection served;
    const std::string uri =
        fmt::format("http://127.0.0.1:{}/data", upstream.local_endpoint().port());
    served.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
                            uri, kSize));
    {
      std::string chunk(65536, '\0');
      for (std::size_t offset = 0; offset < kSize; offset += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
          chunk[i] = pattern_byte(offset + i);
        }
        served.send(chunk);
      }
    }
    EXPECT_EQ(served.read_response().body(), fmt::format("{}:true", kSize));

    served.send(get(uri, "127.0.0.1"));
    boost::beast::flat_buffer buffer;
    beast_http::response_parser<beast_http::buffer_body> parser;
    parser.body_limit(boost::none);
    beast_http::read_header(served.client(), buffer, parser);
    std::size_t count = 0;
    bool same = true;
    char chunk[65536];
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof(chunk);
      boost::system::error_code ec;
      beast_http::read(served.client(), buffer, parser, ec);
      if (ec && ec != beast_http::error::need_buffer) break;
      const std::size_t got = sizeof(chunk) - parser.get().body().size;
      for (std::size_t i = 0; i < got; ++i) same &= chunk[i] == pattern_byte(count + i);
      count += got;
    }
    EXPECT_EQ(count, kSize);
    EXPECT_TRUE(same);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "client: " << e.what();
    for (const auto& r : logs.records()) ADD_FAILURE() << r.target << " " << r.message;
    upstream.close();
  }
}

// A body that breaks off ends the connection after the answer: the request stream cannot be
// trusted with another request, and nothing waits for bytes that will not come.
TEST(ServingTest, ABodyThatBreaksOffEndsTheConnectionAfterThe504) {
  auto& io = testing::test_runtime().io_context();
  tcp::acceptor upstream(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    tcp::socket socket(io);
    upstream.accept(socket);
    char buf[1000];
    boost::system::error_code ec;
    // It waits for the whole request, which never comes: an answer before it would be the
    // client's (a server workload may answer early).
    while (!ec) socket.read_some(asio::buffer(buf), ec);
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
                ec);
    socket.close();
  });
  ServedConnection served;
  served.send(fmt::format(
      "POST http://127.0.0.1:{}/short HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc",
      upstream.local_endpoint().port()));
  served.client().shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(served.read_response().result_int(), 504);
  served.wait_done();
  EXPECT_TRUE(served.closed_by_engine());
  server.join();
}
// What the engine writes toward the client workload, byte for byte: every field name in lower
// case, the server workload's as well as the engine's own; and the answer that opens a tunnel is
// the status line alone (a 2xx answer to CONNECT has no body, so no length either).
TEST(ServingTest, HeaderNamesReachTheClientInLowerCase) {
  auto& io = testing::test_runtime().io_context();
  tcp::acceptor upstream(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string received;
  std::thread server([&] {
    tcp::socket socket(io);
    upstream.accept(socket);
    asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n");
    asio::write(socket,
                asio::buffer(std::string("HTTP/1.1 200 OK\r\nX-MiXeD-CaSe: Value-Kept\r\n"
                                         "content-LENGTH: 2\r\nSet-Cookie: a=B\r\n\r\nok")));
  });
  ServedConnection served;
  served.send(get(fmt::format("http://127.0.0.1:{}/", upstream.local_endpoint().port()),
                  "127.0.0.1", "X-Sent-By-Client: 1\r\n"));
  EXPECT_EQ(served.read_head(),
            "HTTP/1.1 200 OK\r\nx-mixed-case: Value-Kept\r\ncontent-length: 2\r\n"
            "set-cookie: a=B\r\n\r\n");
  server.join();
  // Toward the server workload the names keep the client's case.
  EXPECT_NE(received.find("\r\nX-Sent-By-Client: 1\r\n"), std::string::npos) << received;

  // The engine's own answers: one from the chains, one the proxy refuses to itself, and a
  // request whose framing cannot be trusted.
  const std::vector<std::pair<std::string, std::string>> own_answers = {
      {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {get("http://127.0.0.1:8000/", "127.0.0.1:8000"), "HTTP/1.1 403 Forbidden\r\n"},
      {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"}};
  for (const auto& [request, status_line] : own_answers) {
    SCOPED_TRACE(request);
    ServedConnection own;
    own.send(request);
    const std::string head = own.read_head();
    EXPECT_TRUE(head.starts_with(status_line)) << head;
    for (std::size_t line = head.find("\r\n") + 2; line < head.size() - 2;
         line = head.find("\r\n", line) + 2) {
      const std::string_view name(head.data() + line, head.find(':', line) - line);
      EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) {
        return c >= 'A' && c <= 'Z';
      })) << head;
    }
  }
}

TEST(ServingTest, TheTunnelsAnswerIsTheStatusLineAlone) {
  for (const std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    testing::TestHttpServer server;
    server.on("/through", testing::ScriptedReply::text(200, "tunnelled"));
    ServedConnection served;
    const std::string authority = fmt::format("127.0.0.1:{}", server.port());
    served.send(fmt::format("CONNECT {0} {1}\r\nHost: {0}\r\n\r\n", authority, version));
    EXPECT_EQ(served.read_head(), "HTTP/1.1 200 OK\r\n\r\n");
    // The next bytes are the server workload's, through the tunnel.
    served.send(get("/through", authority));
    const auto response = served.read_response();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "tunnelled");
  }
}
// A connection started with nothing waiting on it (as the proxy's start-up starts them) is served
// the same way, says once that it has ended, and its handle ends it whether it waits for its next
// request or is inside one (a server workload that stalls).
TEST(ServingTest, AStartedConnectionIsServedAndItsHandleEndsIt) {
  testing::TestHttpServer server;
  server.on("/a", testing::ScriptedReply::text(200, "first"));
  auto stalled = testing::ScriptedReply::text(200, "never all of it");
  stalled.stall_after_body_bytes = 2;
  server.on("/stall", stalled);
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  const ConnectionServices services;

  for (const bool inside_a_request : {false, true}) {
    SCOPED_TRACE(inside_a_request ? "inside a request" : "between requests");
    auto& io = kestro::testing::test_runtime().io_context();
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    // On a strand: the test runtime has several threads, a worker of the start-up has one.
    tcp::socket accepted(asio::make_strand(io));
    acceptor.accept(accepted);
    const auto executor = accepted.get_executor();
    auto connections = std::make_shared<ServedConnections>(executor);
    std::promise<void> ended;
    auto ended_future = ended.get_future();
    // Started, ended and let go on the connection's executor, as the start-up does.
    auto handle = std::make_shared<ServedConnectionHandle>();
    asio::post(executor, [&, handle, stream = shared::ProxyStream(std::move(accepted))]() mutable {
      *handle = start_http_connection(connections, services, std::move(stream),
                                      client.local_endpoint(), acceptor.local_endpoint().port());
      connections->when_empty([&ended] { ended.set_value(); });
    });

    asio::write(client, asio::buffer(get(server.url("/a"), host)));
    boost::beast::flat_buffer buffer;
    beast_http::response<beast_http::string_body> response;
    beast_http::read(client, buffer, response);
    EXPECT_EQ(response.body(), "first");
    if (inside_a_request) {
      // Wait until the server workload holds the stalled request, whatever came before it.
      asio::write(client, asio::buffer(get(server.url("/stall"), host)));
      ASSERT_TRUE(testing_support::eventually([&] {
        const auto requests = server.requests();
        return !requests.empty() && requests.back().path() == "/stall";
      }));
    }
    EXPECT_EQ(ended_future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    asio::post(executor, [handle] {
      handle->close();
      *handle = ServedConnectionHandle();
    });
    ASSERT_EQ(ended_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The client reads what was written and then the end; no second answer is made up.
    boost::system::error_code ec;
    std::array<char, 4096> rest;
    std::size_t read = 0;
    while (!ec) read += client.read_some(asio::buffer(rest), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    if (!inside_a_request) {
      EXPECT_EQ(read, 0u);
    }
  }
}

// The connections of one set share one idle alarm: each is closed one second after its own last
// request's start plus the time-out, whatever the others do, and the set's end is reported once
// the last is gone.
TEST(ServingTest, ASetClosesEachIdleConnectionAtItsOwnTimeOut) {
  testing::TestHttpServer server;
  server.on("/", testing::ScriptedReply::text(200, "ok"));
  const std::string host = fmt::format("127.0.0.1:{}", server.port());
  const ConnectionServices services;
  auto clock = std::make_shared<core::ManualClock>();
  testing::LogCapture logs;
  auto& io = kestro::testing::test_runtime().io_context();
  const asio::any_io_executor strand = asio::make_strand(io);
  auto connections = std::make_shared<ServedConnections>(strand, clock);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  constexpr int kCount = 5;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < kCount; ++i) {
    auto& client = clients.emplace_back(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(strand);
    acceptor.accept(accepted);
    auto peer = client.local_endpoint();
    std::promise<void> started;
    asio::post(strand, [&, peer, accepted = std::move(accepted)]() mutable {
      start_http_connection(connections, services, shared::ProxyStream(std::move(accepted)), peer,
                            acceptor.local_endpoint().port());
      started.set_value();
    });
    started.get_future().wait();
  }
  const auto on_strand = [&](auto read) {
    std::promise<decltype(read())> result;
    asio::post(strand, [&] { result.set_value(read()); });
    return result.get_future().get();
  };
  const auto warnings = [&] {
    const auto records = logs.records();
    return std::count_if(records.begin(), records.end(), [](const auto& record) {
      return record.message ==
             "Closing persistent HTTP/1.1 connection after inactivity of 3600 seconds.";
    });
  };
  // The sweep that a due alarm runs has ended once the alarm for the next front is parked.
  const auto advance = [&](int seconds) {
    clock->advance(std::chrono::seconds(seconds));
    ASSERT_TRUE(testing_support::eventually([&] { return clock->sleepers() == 1; }));
  };
  const auto request = [&](int i) {
    asio::write(clients[i], asio::buffer(get(server.url("/"), host)));
    boost::beast::flat_buffer buffer;
    beast_http::response<beast_http::string_body> response;
    beast_http::read(clients[i], buffer, response);
    EXPECT_EQ(response.body(), "ok") << i;
  };
  const auto closed = [&](int i) {
    ::pollfd look{clients[i].native_handle(), POLLIN, 0};
    if (::poll(&look, 1, 30'000) != 1) return false;
    char byte;
    boost::system::error_code ec;
    clients[i].read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  };

  // One alarm for all of them.
  ASSERT_TRUE(testing_support::eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_EQ(on_strand([&] { return connections->size(); }), std::size_t{kCount});
  // 3 and 1 restart their idle time, in that order: the queue's order is no longer the start's.
  advance(1000);
  request(3);
  advance(500);
  request(1);
  // At the start + 3601 s the untouched ones go, and only they.
  advance(2101);
  EXPECT_EQ(warnings(), 3);
  for (const int i : {0, 2, 4}) EXPECT_TRUE(closed(i)) << i;
  // 3 is due one second after its request's start + 3600 s, not before; then 1.
  advance(999);
  EXPECT_EQ(warnings(), 3);
  advance(1);
  EXPECT_EQ(warnings(), 4);
  EXPECT_TRUE(closed(3));
  std::promise<void> empty;
  asio::post(strand, [&] { connections->when_empty([&] { empty.set_value(); }); });
  auto empty_future = empty.get_future();
  EXPECT_EQ(empty_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock->advance(std::chrono::seconds(500));
  ASSERT_EQ(empty_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(warnings(), 5);
  EXPECT_TRUE(closed(1));
  // A set with no connection left keeps no alarm.
  EXPECT_EQ(clock->sleepers(), 0u);
  clock->drop_sleepers();
}

// A connection's ID lives in its record: a v4 UUID's whole text goes in and comes out as the
// request's copy, and text that cannot fit is refused rather than cut.
TEST(ConnectionIdTest, HoldsAWholeUuidAndRefusesWhatDoesNotFit) {
  const std::string uuid = core::uuid_v4();
  ConnectionValues values;
  values.connection_id = uuid;
  std::string copied;
  copied = values.connection_id;
  EXPECT_EQ(copied, uuid);
  const std::string longest(ConnectionId::kCapacity, 'x');
  EXPECT_EQ(ConnectionId(longest).view(), longest);
  EXPECT_THROW(ConnectionId(longest + "x"), std::length_error);
  EXPECT_TRUE(ConnectionId().empty());
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
