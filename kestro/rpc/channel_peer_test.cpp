// The channel against a raw HTTP/2 peer that answers with exactly the frames a case scripts.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

#include "kestro/core/runtime.hpp"
#include "kestro/rpc/channel.hpp"
#include "kestro/testing/net/tcp_relay.hpp"
#include "kestro/testing/rpc/raw_http2_peer.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::rpc {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using ::kestro::testing::run;
using ::kestro::testing::TcpRelay;
using ::kestro::testing::test_runtime;
using ::kestro::testing::rpc::Fields;
using ::kestro::testing::rpc::grpc_head;
using ::kestro::testing::rpc::grpc_message_frame;
using ::kestro::testing::rpc::grpc_trailers;
using ::kestro::testing::rpc::PeerRequest;
using ::kestro::testing::rpc::PeerWriter;
using ::kestro::testing::rpc::RawHttp2Peer;

constexpr std::uint32_t kCancel = 8;

Channel channel_to(const RawHttp2Peer& peer) {
  return Channel(test_runtime().executor(), ChannelOptions{"127.0.0.1", peer.port(), nullptr});
}

CallRequest call(std::string message = "request", Metadata metadata = {}) {
  return CallRequest{"/test.Service/Method", std::move(metadata), std::move(message), {}};
}

// What a server stream gave: its messages, and the status it ended with (Ok when it ended
// normally). A call that failed before its head counts as a stream with that status alone.
struct StreamOutcome {
  std::vector<std::string> messages;
  Status end = make_status(StatusCode::Ok, "");
};

asio::awaitable<StreamOutcome> drain(Channel channel, CallRequest request) {
  StreamOutcome out;
  auto stream = co_await channel.server_streaming(std::move(request));
  if (!stream) {
    out.end = std::move(stream).error();
    co_return out;
  }
  while (auto item = co_await stream->next()) {
    if (!*item) {
      out.end = std::move(*item).error();
      break;
    }
    out.messages.push_back(std::move(**item));
  }
  co_return out;
}

// --- the table of answers ----------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  std::function<void(PeerWriter&, std::int32_t)> answer;
  // What a server stream yields; a unary call takes the first, or fails with 13 "Missing
  // response message." when there is none.
  std::vector<std::string> messages = {};
  StatusCode code = StatusCode::Ok;
  std::string text = {};
  // Metadata entries the call's answer or status carries.
  Fields metadata = {};
};

std::string large_message_start() {
  // A 5 MiB message: its prefix and the first frame of it.
  std::string prefix(1, '\0');
  const std::uint32_t n = 5 * 1024 * 1024;
  for (int shift : {24, 16, 8, 0}) prefix.push_back(static_cast<char>((n >> shift) & 0xff));
  return prefix + std::string(16000, 'x');
}

const AnswerCase kAnswerCases[] = {
    {"MessageAndStatusZero",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head());
       w.data(s, grpc_message_frame("m1"));
       w.headers(s, grpc_trailers(0), true);
     },
     {"m1"}},
    {"MessagesSplitAcrossFrames",
     [](PeerWriter& w, std::int32_t s) {
       const std::string body = grpc_message_frame("first") + grpc_message_frame("second");
       w.headers(s, grpc_head());
       w.data(s, body.substr(0, 13));
       w.data(s, body.substr(13, 1));
       w.data(s, body.substr(14));
       w.headers(s, grpc_trailers(0), true);
     },
     {"first", "second"}},
    {"TrailersWithoutGrpcStatusUnder200",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head());
       w.data(s, grpc_message_frame("m1"));
       w.headers(s, {{"x-trailer", "t"}}, true);
     },
     {"m1"},
     StatusCode::Ok,
     "",
     {{"x-trailer", "t"}}},
    {"NoTrailersAtAll",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head());
       w.data(s, grpc_message_frame("m1"), true);
     },
     {"m1"}},
    {"TrailersOnlyZero",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head({{"grpc-status", "0"}}), true);
     },
     {}},
    {"TrailersOnlyNonZeroWithEncodedMessage",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head({{"grpc-status", "7"}, {"grpc-message", "no%20way%3A 100%25"}}),
                 true);
     },
     {},
     StatusCode::PermissionDenied,
     "no way: 100%"},
    {"Http404WithoutGrpcStatus",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, {{":status", "404"}, {"content-type", "text/html"}});
       w.data(s, "<html>not here</html>", true);
     },
     {},
     StatusCode::Unimplemented,
     "grpc-status header missing, mapped from HTTP status code 404"},
    {"Http503WithoutGrpcStatus",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, {{":status", "503"}}, true);
     },
     {},
     StatusCode::Unavailable,
     "grpc-status header missing, mapped from HTTP status code 503"},
    {"Http401WithoutGrpcStatus",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, {{":status", "401"}}, true);
     },
     {},
     StatusCode::Unauthenticated,
     "grpc-status header missing, mapped from HTTP status code 401"},
    {"Http418WithoutGrpcStatus",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, {{":status", "418"}}, true);
     },
     {},
     StatusCode::Unknown,
     "grpc-status header missing, mapped from HTTP status code 418"},
    {"Http500WithGrpcStatusInTrailers",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, {{":status", "500"}});
       w.headers(s, grpc_trailers(9, "precondition"), true);
     },
     {},
     StatusCode::FailedPrecondition,
     "precondition"},
    {"GzipEncoding",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head({{"grpc-encoding", "gzip"}}));
       w.data(s, grpc_message_frame("m1"));
       w.headers(s, grpc_trailers(0), true);
     },
     {},
     StatusCode::Unimplemented,
     "The response uses grpc-encoding \"gzip\", which this client does not accept (only "
     "identity)"},
    {"MessageAboveTheLimit",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head());
       w.data(s, large_message_start());
     },
     {},
     StatusCode::OutOfRange,
     "Error, decoded message length too large: found 5242880 bytes, the limit is: 4194304 "
     "bytes"},
    {"MessageThenStatus7",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head());
       w.data(s, grpc_message_frame("m1"));
       w.headers(s, grpc_trailers(7, "denied"), true);
     },
     {"m1"},
     StatusCode::PermissionDenied,
     "denied"},
    {"TrailerCacheControlBeatsHeader",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head({{"cache-control", "max-age=10"}, {"x-head", "h"}}));
       w.data(s, grpc_message_frame("m1"));
       w.headers(s, grpc_trailers(0, "", {{"cache-control", "max-age=20"}}), true);
     },
     {"m1"},
     StatusCode::Ok,
     "",
     {{"cache-control", "max-age=20"}, {"x-head", "h"}}},
    {"CompressedFlagWithoutEncoding",
     [](PeerWriter& w, std::int32_t s) {
       std::string frame = grpc_message_frame("m1");
       frame[0] = 1;
       w.headers(s, grpc_head());
       w.data(s, frame);
       w.headers(s, grpc_trailers(0), true);
     },
     {},
     StatusCode::Internal,
     "Received a compressed message, but no compression is in use"},
    {"InvalidGrpcStatus",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head());
       w.headers(s, {{"grpc-status", "x1"}}, true);
     },
     {},
     StatusCode::Unknown,
     "The response carries an invalid grpc-status \"x1\""},
    {"BodyEndsInsideAMessage",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head());
       w.data(s, grpc_message_frame("0123456789").substr(0, 8));
       w.headers(s, grpc_trailers(0), true);
     },
     {},
     StatusCode::Internal,
     "The response body ended in the middle of a message (8 of 15 bytes)"},
    {"ResetAfterTheHead",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head());
       w.data(s, grpc_message_frame("m1"));
       w.reset(s, 2);
     },
     {"m1"},
     StatusCode::Internal,
     "The server reset the stream with HTTP/2 error code 2 (INTERNAL_ERROR)"},
    {"RefusedBeforeTheHead",
     [](PeerWriter& w, std::int32_t s) { w.reset(s, 7); },
     {},
     StatusCode::Unavailable,
     "The server reset the stream with HTTP/2 error code 7 (REFUSED_STREAM)"},
    {"ConnectionClosedMidMessage",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head());
       w.data(s, grpc_message_frame("0123456789").substr(0, 8));
       w.close();
     },
     {},
     StatusCode::Unavailable,
     "The server closed the connection in the middle of a message (8 of 15 bytes)"},
    {"ConnectionClosedBeforeAnswering",
     [](PeerWriter& w, std::int32_t) { w.close(); },
     {},
     StatusCode::Unavailable,
     "The server closed the connection"},
    {"HeaderBlockWithUppercaseName",
     [](PeerWriter& w, std::int32_t s) {
       w.headers(s, grpc_head({{"X-Bad", "1"}}));
     },
     {},
     StatusCode::Internal,
     "The stream was closed with HTTP/2 error code 1 (PROTOCOL_ERROR) after the server broke "
     "the protocol"},
};

class AnswerTable : public ::testing::TestWithParam<AnswerCase> {};

INSTANTIATE_TEST_SUITE_P(Channel, AnswerTable, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

void expect_metadata(const Metadata& metadata, const Fields& expected) {
  for (const auto& [name, value] : expected) {
    const auto* got = metadata.get(name);
    ASSERT_NE(got, nullptr) << name;
    EXPECT_EQ(*got, value) << name;
  }
  // The protocol's own headers are not the call's metadata.
  for (const char* name : {"grpc-status", "grpc-message", "content-type"}) {
    EXPECT_EQ(metadata.get(name), nullptr) << name;
  }
}

TEST_P(AnswerTable, UnaryCall) {
  const auto& c = GetParam();
  RawHttp2Peer peer([&](const PeerRequest& r, PeerWriter& w) { c.answer(w, r.stream_id); });
  auto channel = channel_to(peer);
  auto result = run(channel.unary(call()));
  if (c.code == StatusCode::Ok && !c.messages.empty()) {
    ASSERT_TRUE(result) << short_text(result.error());
    EXPECT_EQ(result->message, c.messages.front());
    expect_metadata(result->metadata, c.metadata);
    return;
  }
  ASSERT_FALSE(result);
  if (c.code == StatusCode::Ok) {
    EXPECT_EQ(short_text(result.error()), "Internal: Missing response message.");
  } else {
    EXPECT_EQ(short_text(result.error()), short_text(make_status(c.code, c.text)));
  }
  expect_metadata(result.error().metadata, c.metadata);
}

TEST_P(AnswerTable, ServerStream) {
  const auto& c = GetParam();
  RawHttp2Peer peer([&](const PeerRequest& r, PeerWriter& w) { c.answer(w, r.stream_id); });
  auto channel = channel_to(peer);
  auto outcome = run(drain(channel, call()));
  EXPECT_EQ(outcome.messages, c.messages);
  EXPECT_EQ(short_text(outcome.end), short_text(make_status(c.code, c.text)));
}

// --- the request -------------------------------------------------------------------------------

TEST(ChannelRequest, SendsExactlyTheGrpcHeadersAndOneFramedMessage) {
  RawHttp2Peer peer([](const PeerRequest& r, PeerWriter& w) {
    w.headers(r.stream_id, grpc_head());
    w.data(r.stream_id, grpc_message_frame("ok"));
    w.headers(r.stream_id, grpc_trailers(0), true);
  });
  auto channel = channel_to(peer);
  Metadata metadata{
      {"authorization", "Bearer t"}, {"content-type", "text/plain"},   {"te", "gzip"},
      {"user-agent", "x"},           {"grpc-accept-encoding", "gzip"}, {"grpc-encoding", "gzip"},
      {"grpc-status", "0"},          {"grpc-timeout", "5S"},           {"X-Mixed", "v"}};
  ASSERT_TRUE(run(channel.unary(call("payload", metadata))));
  ASSERT_TRUE(run(channel.unary(call("", {}))));

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string authority = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(requests[0].headers, (Fields{{":method", "POST"},
                                         {":scheme", "http"},
                                         {":path", "/test.Service/Method"},
                                         {":authority", authority},
                                         {"authorization", "Bearer t"},
                                         {"grpc-timeout", "5S"},
                                         {"x-mixed", "v"},
                                         {"te", "trailers"},
                                         {"content-type", "application/grpc"}}));
  EXPECT_EQ(requests[0].body, grpc_message_frame("payload"));
  // No deadline of its own: nothing but what the caller gave.
  EXPECT_FALSE(requests[1].header("grpc-timeout"));
  EXPECT_EQ(requests[1].body, std::string(5, '\0'));
}

TEST(ChannelRequest, LargeBodiesOfConcurrentCallsArriveWholeInTheirFraming) {
  // Two calls held open together, each body many DATA frames and past the peer's first window,
  // one framed by the caller and one by the channel: the frames of both streams go out
  // interleaved, and each body must still arrive as exactly its framed message.
  RawHttp2Peer peer([](const PeerRequest& r, PeerWriter& w) {
    if (r.stream_id < 3) return;
    for (std::int32_t s = 1; s <= 3; s += 2) {
      w.headers(s, grpc_head());
      w.data(s, grpc_message_frame("ok"), true);
    }
  });
  auto channel = channel_to(peer);
  const auto pattern = [](std::size_t size, char seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 251);
    return text;
  };
  const std::string plain = pattern(200 * 1024 + 7, 'a');
  const std::string framed = pattern(150 * 1024 + 3, 'b');
  auto framed_call = call(frame_message(framed), {{"grpc-timeout", "5S"}});
  framed_call.message_framed = true;
  Channel copy = channel;
  auto first =
      asio::co_spawn(test_runtime().executor(),
                     channel.unary(call(plain, {{"grpc-timeout", "5S"}})), asio::use_future);
  auto second = asio::co_spawn(test_runtime().executor(), copy.unary(std::move(framed_call)),
                               asio::use_future);
  for (auto* f : {&first, &second}) {
    auto result = f->get();
    ASSERT_TRUE(result) << short_text(result.error());
  }
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Either may have opened the first stream.
  const bool plain_first = requests[0].body.size() > requests[1].body.size();
  EXPECT_EQ(requests[plain_first ? 0 : 1].body, grpc_message_frame(plain));
  EXPECT_EQ(requests[plain_first ? 1 : 0].body, grpc_message_frame(framed));
}

// --- deadlines, cancellation, dropping -------------------------------------------------------

TEST(ChannelDeadline, GrpcTimeoutEndsACallThatIsNeverAnsweredAndResetsItsStream) {
  RawHttp2Peer peer([](const PeerRequest& r, PeerWriter& w) {
    w.headers(r.stream_id, grpc_head({{"x-head", "h"}}));
  });
  auto channel = channel_to(peer);
  const auto start = std::chrono::steady_clock::now();
  auto result = run(channel.unary(call("x", {{"grpc-timeout", "200m"}})));
  ASSERT_FALSE(result);
  EXPECT_EQ(short_text(result.error()), "DeadlineExceeded: Deadline exceeded");
  EXPECT_EQ(result.error().metadata, (Metadata{{"x-head", "h"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_TRUE(peer.wait_for_resets(1));
  EXPECT_EQ(peer.resets().front(), std::make_pair(1, kCancel));
  EXPECT_EQ(run(channel.stats()).open_streams, 0u);
}

TEST(ChannelDeadline, LocalDeadlineCoversTheWholeStream) {
  RawHttp2Peer peer([](const PeerRequest& r, PeerWriter& w) {
    w.headers(r.stream_id, grpc_head());
    w.data(r.stream_id, grpc_message_frame("m1"));
  });
  auto channel = channel_to(peer);
  auto request = call();
  request.deadline = std::chrono::steady_clock::now() + 200ms;
  auto outcome = run(drain(channel, std::move(request)));
  EXPECT_EQ(outcome.messages, std::vector<std::string>{"m1"});
  EXPECT_EQ(short_text(outcome.end), "DeadlineExceeded: Deadline exceeded");
  ASSERT_TRUE(peer.wait_for_resets(1));
  // The request carried no deadline of the caller's.
  EXPECT_FALSE(peer.requests().front().header("grpc-timeout"));
}

asio::awaitable<UnaryResult> unary_or_timeout(Channel channel, std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  auto raced = co_await (channel.unary(call()) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return UnaryResult(std::move(std::get<0>(raced)));
  co_return UnaryResult(core::unexpected(make_status(StatusCode::Cancelled, "timer won")));
}

TEST(ChannelCancellation, CancellingAPendingCallResetsItsStreamAtOnce) {
  RawHttp2Peer peer([](const PeerRequest&, PeerWriter&) {});
  auto channel = channel_to(peer);
  auto result = run(unary_or_timeout(channel, 100ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "timer won");
  ASSERT_TRUE(peer.wait_for_resets(1));
  EXPECT_EQ(peer.resets().front(), std::make_pair(1, kCancel));
  EXPECT_EQ(run(channel.stats()).open_streams, 0u);
}

asio::awaitable<std::size_t> open_then_drop(Channel channel) {
  {
    auto stream = co_await channel.server_streaming(call());
    if (!stream) co_return 99;
    auto first = co_await stream->next();
    if (!first || !*first) co_return 98;
    // Dropped here with the call still open.
  }
  co_return 0;
}

TEST(ChannelCancellation, DroppingAServerStreamResetsIt) {
  RawHttp2Peer peer([](const PeerRequest& r, PeerWriter& w) {
    w.headers(r.stream_id, grpc_head());
    w.data(r.stream_id, grpc_message_frame("m1"));
  });
  auto channel = channel_to(peer);
  EXPECT_EQ(run(open_then_drop(channel)), 0u);
  ASSERT_TRUE(peer.wait_for_resets(1));
  EXPECT_EQ(peer.resets().front(), std::make_pair(1, kCancel));
  EXPECT_EQ(run(channel.stats()).open_streams, 0u);
}

TEST(ChannelCallers, CallsFromShortLivedContextsOnOtherThreads) {
  // Each call is awaited on an io_context of its own that is destroyed as soon as the answer has
  // been taken, while the channel's strand runs on the test runtime.
  RawHttp2Peer peer([](const PeerRequest& r, PeerWriter& w) {
    w.headers(r.stream_id, grpc_head());
    w.data(r.stream_id, grpc_message_frame("ok"));
    w.headers(r.stream_id, grpc_trailers(0), true);
  });
  auto channel = channel_to(peer);
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    auto result = core::run_task(io, channel.unary(call()));
    ASSERT_TRUE(result) << short_text(result.error());
  }
  EXPECT_EQ(peer.connections(), 1);
}

// --- connection handling ---------------------------------------------------------------------

TEST(ChannelConnection, GoawayWithCallsInFlight) {
  // Stream 1 is held until stream 3 arrives; then the peer announces that it processes nothing
  // after stream 1, answers stream 1 and closes the connection. Stream 3, not processed, goes out
  // again on a new connection.
  RawHttp2Peer peer([](const PeerRequest& r, PeerWriter& w) {
    if (r.connection == 1 && r.stream_id == 3) {
      w.goaway(1);
      w.headers(1, grpc_head());
      w.data(1, grpc_message_frame("one"));
      w.headers(1, grpc_trailers(0), true);
      w.close();
      return;
    }
    if (r.connection == 1) return;
    w.headers(r.stream_id, grpc_head());
    w.data(r.stream_id, grpc_message_frame("again"));
    w.headers(r.stream_id, grpc_trailers(0), true);
  });
  auto channel = channel_to(peer);
  auto first = asio::co_spawn(test_runtime().executor(), channel.unary(call()), asio::use_future);
  while (peer.requests().empty()) std::this_thread::sleep_for(5ms);
  auto second = asio::co_spawn(test_runtime().executor(), channel.unary(call()), asio::use_future);

  auto one = first.get();
  ASSERT_TRUE(one) << short_text(one.error());
  EXPECT_EQ(one->message, "one");
  auto two = second.get();
  ASSERT_TRUE(two) << short_text(two.error());
  EXPECT_EQ(two->message, "again");

  // The next call takes the new connection.
  auto three = run(channel.unary(call()));
  ASSERT_TRUE(three) << short_text(three.error());
  EXPECT_EQ(three->message, "again");
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(run(channel.stats()).connections_opened, 2u);
}

TEST(ChannelConnection, ABrokenConnectionIsOpenedAgainByTheNextCall) {
  // The first connection serves a call, then breaks: no back-off holds the next one.
  RawHttp2Peer peer([](const PeerRequest& r, PeerWriter& w) {
    if (r.connection == 1 && r.stream_id > 1) {
      w.close();
      return;
    }
    w.headers(r.stream_id, grpc_head());
    w.data(r.stream_id, grpc_message_frame("fine"), true);
  });
  auto channel = channel_to(peer);
  ASSERT_TRUE(run(channel.unary(call())));
  auto broken = run(channel.unary(call()));
  ASSERT_FALSE(broken);
  EXPECT_EQ(short_text(broken.error()), "Unavailable: The server closed the connection");
  auto fine = run(channel.unary(call()));
  ASSERT_TRUE(fine) << short_text(fine.error());
  EXPECT_EQ(peer.connections(), 2);
}

TEST(ChannelConnection, CopiesShareOneConnectionForConcurrentCalls) {
  // Every call is held until ten have arrived, so they are open at once.
  RawHttp2Peer peer([](const PeerRequest& r, PeerWriter& w) {
    if (r.stream_id < 19) return;
    for (std::int32_t s = 1; s <= 19; s += 2) {
      w.headers(s, grpc_head());
      w.data(s, grpc_message_frame("s" + std::to_string(s)), true);
    }
  });
  auto channel = channel_to(peer);
  std::vector<std::future<UnaryResult>> calls;
  for (int i = 0; i < 10; ++i) {
    Channel copy = channel;
    calls.push_back(asio::co_spawn(test_runtime().executor(),
                                   copy.unary(call("r", {{"grpc-timeout", "5S"}})),
                                   asio::use_future));
  }
  for (auto& f : calls) {
    auto result = f.get();
    ASSERT_TRUE(result) << short_text(result.error());
  }
  EXPECT_EQ(peer.connections(), 1);
}

TEST(ChannelConnection, ReadyFailsWithTheConnectionsError) {
  std::uint16_t port;
  {
    RawHttp2Peer closed([](const PeerRequest&, PeerWriter&) {});
    port = closed.port();
  }
  Channel channel(test_runtime().executor(), ChannelOptions{"127.0.0.1", port, nullptr});
  auto ready = run(channel.ready());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().failure_line(),
            "could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  auto result = run(channel.unary(call()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, StatusCode::Unavailable);
  EXPECT_EQ(result.error().message, ready.error().failure_line());
}

// --- a connection that falls silent ------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Answers "fine" at once, but never a call of /test.Service/Slow, and a call of
// /test.Service/Stream only with its head and one message.
void fine_slow_or_streaming(const PeerRequest& r, PeerWriter& w) {
  const auto path = r.header(":path");
  if (path == "/test.Service/Slow") return;
  w.headers(r.stream_id, grpc_head());
  w.data(r.stream_id, grpc_message_frame("fine"));
  if (path == "/test.Service/Stream") return;
  w.headers(r.stream_id, grpc_trailers(0), true);
}

CallRequest call_of(std::string method, std::string timeout) {
  return CallRequest{"/test.Service/" + method, {{"grpc-timeout", std::move(timeout)}}, "x", {}};
}

Channel watched_channel(std::uint16_t port, std::chrono::milliseconds ping_after_silence,
                        std::chrono::milliseconds ping_timeout) {
  ChannelOptions options{"127.0.0.1", port, nullptr};
  options.ping_after_silence = ping_after_silence;
  options.ping_timeout = ping_timeout;
  return Channel(test_runtime().executor(), options);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string unanswered_ping_text(std::uint16_t port, const char* timeout) {
  return "Unavailable: The connection to 127.0.0.1:" + std::to_string(port) +
         " was closed after the server left a PING unanswered for " + timeout;
}

TEST(ChannelLiveness, ACallOnAConnectionThatFellSilentFailsAfterThePingTimeoutAndTheNextDials) {
  RawHttp2Peer peer(fine_slow_or_streaming);
  TcpRelay relay(peer.port());
  auto channel = watched_channel(relay.port(), 200ms, 500ms);
  ASSERT_TRUE(run(channel.unary(call())));
  relay.freeze_open();

  // The PING goes out after 200 ms of silence and is given up 500 ms later, long before the
  // call's own deadline.
  auto lost = run(channel.unary(call_of("Method", "20S")));
  ASSERT_FALSE(lost);
  EXPECT_EQ(short_text(lost.error()), unanswered_ping_text(relay.port(), "500 ms"));
  EXPECT_EQ(run(channel.stats()).open_streams, 0u);

  auto again = run(channel.unary(call_of("Method", "5S")));
  ASSERT_TRUE(again) << short_text(again.error());
  EXPECT_EQ(again->message, "fine");
  EXPECT_EQ(run(channel.stats()).connections_opened, 2u);
  EXPECT_EQ(static_cast<int>(relay.stats().accepted), 2);
  EXPECT_EQ(peer.connections(), 2);
}

// Reads a stream of /test.Service/Stream; once its first message is through, the relay passes
// nothing more.
asio::awaitable<StreamOutcome> drain_freezing_after_first(Channel channel, TcpRelay& relay) {
  StreamOutcome out;
  auto request = call_of("Stream", "20S");
  auto stream = co_await channel.server_streaming(std::move(request));
  if (!stream) {
    out.end = std::move(stream).error();
    co_return out;
  }
  while (auto item = co_await stream->next()) {
    if (!*item) {
      out.end = std::move(*item).error();
      break;
    }
    out.messages.push_back(std::move(**item));
    relay.freeze_open();
  }
  co_return out;
}

TEST(ChannelLiveness, AQuietServerStreamOnAConnectionThatFellSilentEndsWithUnavailable) {
  RawHttp2Peer peer(fine_slow_or_streaming);
  TcpRelay relay(peer.port());
  auto channel = watched_channel(relay.port(), 200ms, 500ms);
  const auto outcome = run(drain_freezing_after_first(channel, relay));
  EXPECT_EQ(outcome.messages, std::vector<std::string>{"fine"});
  EXPECT_EQ(short_text(outcome.end), unanswered_ping_text(relay.port(), "500 ms"));
}

TEST(ChannelLiveness, ACallBesideAQuietStreamIsCheckedAtOnceOnAConnectionThatFellSilent) {
  RawHttp2Peer peer(fine_slow_or_streaming);
  TcpRelay relay(peer.port());
  auto channel = watched_channel(relay.port(), 100ms, 500ms);
  auto stream = run(channel.server_streaming(call_of("Stream", "30S")));
  ASSERT_TRUE(stream) << short_text(stream.error());
  auto first = run(stream->next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "fine");
  // The stream stays quiet: two PINGs, then none for minutes, as a gRPC server wants it.
  ASSERT_TRUE(eventually([&] { return peer.pings() == 2; }));
  relay.freeze_open();

  // A new call still brings a PING at once, so it learns long before its deadline.
  auto lost = run(channel.unary(call_of("Method", "20S")));
  ASSERT_FALSE(lost);
  EXPECT_EQ(short_text(lost.error()), unanswered_ping_text(relay.port(), "500 ms"));
  auto ended = run(stream->next());
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(short_text(ended->error()), unanswered_ping_text(relay.port(), "500 ms"));

  auto again = run(channel.unary(call_of("Method", "5S")));
  ASSERT_TRUE(again) << short_text(again.error());
  EXPECT_EQ(run(channel.stats()).connections_opened, 2u);
}

TEST(ChannelLiveness, ACallThatRunsOutItsDeadlineWithNothingReceivedSendsTheNextCallElsewhere) {
  RawHttp2Peer peer(fine_slow_or_streaming);
  TcpRelay relay(peer.port());
  // PINGs far too late to matter: the deadline alone tells.
  auto channel = watched_channel(relay.port(), 1min, 1min);
  ASSERT_TRUE(run(channel.unary(call())));
  relay.freeze_open();

  auto lost = run(channel.unary(call_of("Method", "300m")));
  ASSERT_FALSE(lost);
  EXPECT_EQ(short_text(lost.error()), "DeadlineExceeded: Deadline exceeded");

  auto again = run(channel.unary(call_of("Method", "5S")));
  ASSERT_TRUE(again) << short_text(again.error());
  EXPECT_EQ(run(channel.stats()).connections_opened, 2u);
  EXPECT_EQ(static_cast<int>(relay.stats().accepted), 2);
}

TEST(ChannelLiveness, ASlowCallOnAConnectionThatAnswersItsPingsKeepsTheConnection) {
  RawHttp2Peer peer(fine_slow_or_streaming);
  auto channel = watched_channel(peer.port(), 100ms, 1s);
  auto slow = run(channel.unary(call_of("Slow", "3S")));
  ASSERT_FALSE(slow);
  EXPECT_EQ(short_text(slow.error()), "DeadlineExceeded: Deadline exceeded");
  // Two PINGs while the server sent nothing but their ACKs; a third would wait 330 s, as a gRPC
  // server allows.
  EXPECT_EQ(peer.pings(), 2);

  auto fine = run(channel.unary(call_of("Method", "5S")));
  ASSERT_TRUE(fine) << short_text(fine.error());
  EXPECT_EQ(run(channel.stats()).connections_opened, 1u);
  EXPECT_EQ(peer.connections(), 1);
}

TEST(ChannelLiveness, AnotherCallsDeadlineDoesNotEndACallOnAConnectionThatIsAlive) {
  // The server is alive but quiet: nothing comes while the short call waits, so its deadline
  // sends the next call to a new connection. The long call stays where it is and ends with its
  // own deadline, not with the connection.
  RawHttp2Peer peer(fine_slow_or_streaming);
  auto channel = watched_channel(peer.port(), 1min, 1min);
  // Answered, so nothing is still to come from the connection's start (SETTINGS and their ACK).
  ASSERT_TRUE(run(channel.unary(call())));
  auto long_call = asio::co_spawn(test_runtime().executor(), channel.unary(call_of("Slow", "3S")),
                                  asio::use_future);
  auto short_call = run(channel.unary(call_of("Slow", "200m")));
  ASSERT_FALSE(short_call);
  EXPECT_EQ(short_text(short_call.error()), "DeadlineExceeded: Deadline exceeded");

  auto next = run(channel.unary(call_of("Method", "5S")));
  ASSERT_TRUE(next) << short_text(next.error());
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(peer.requests().back().connection, 2);

  auto long_result = long_call.get();
  ASSERT_FALSE(long_result);
  EXPECT_EQ(short_text(long_result.error()), "DeadlineExceeded: Deadline exceeded");
}

TEST(ChannelLiveness, AConnectionWithoutCallsIsNotPingedAndACallAfterItsSilencePingsAtOnce) {
  RawHttp2Peer peer(fine_slow_or_streaming);
  auto channel = watched_channel(peer.port(), 200ms, 20s);
  ASSERT_TRUE(run(channel.unary(call())));
  // A call that lasted past the silence may have brought a PING; none comes once it has ended.
  const auto sent = run(channel.stats()).pings_sent;
  ASSERT_TRUE(eventually([&] { return peer.pings() == static_cast<int>(sent); }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(run(channel.stats()).pings_sent, sent);

  // The next call comes after the silence, and checks the connection at once.
  ASSERT_TRUE(run(channel.unary(call())));
  EXPECT_GT(run(channel.stats()).pings_sent, sent);
  EXPECT_EQ(peer.connections(), 1);
}

}  // namespace
}  // namespace kestro::rpc
