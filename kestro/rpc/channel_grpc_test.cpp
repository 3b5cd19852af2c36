// The channel against the in-process grpc++ control plane: an independent implementation of the
// protocol, over plain HTTP/2 and TLS.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kestro.pb.h"
#include "kestro/net/tls.hpp"
#include "kestro/rpc/channel.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/tcp_relay.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::rpc {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using ::kestro::testing::run;
using ::kestro::testing::test_runtime;
using ::kestro::testing::controlplane::Answer;
using ::kestro::testing::controlplane::FakeControlPlane;
using ::kestro::testing::controlplane::StreamFeed;

CallRequest policy_request(std::string client_request, Metadata metadata = {}) {
  kestro::PolicyRequest request;
  request.set_client_request(std::move(client_request));
  return CallRequest{
      "/kestro.CuspCommander/GetPolicy", std::move(metadata), request.SerializeAsString(), {}};
}

// `n` GetPolicy calls started at once on copies of `c`, the i-th asking with the text of i.
std::vector<std::future<UnaryResult>> spawn_policy_calls(const Channel& c, int n) {
  std::vector<std::future<UnaryResult>> calls;
  for (int i = 0; i < n; ++i) {
    Channel copy = c;
    calls.push_back(asio::co_spawn(test_runtime().executor(),
                                   copy.unary(policy_request(std::to_string(i))),
                                   asio::use_future));
  }
  return calls;
}

CallRequest commands_request() {
  return CallRequest{
      "/kestro.CuspCommander/GetCommands", {}, kestro::CommandRequest().SerializeAsString(), {}};
}

kestro::CommandResponse command(kestro::Command c) {
  kestro::CommandResponse response;
  response.set_command(c);
  return response;
}

std::string policy_of(const UnaryResponse& response) {
  kestro::PolicyResponse decoded;
  EXPECT_TRUE(decoded.ParseFromString(response.message));
  return decoded.policy();
}

// Reads the stream to its end: the commands, then the status that ended it (Ok when none).
asio::awaitable<std::pair<std::vector<int>, Status>> read_commands(ServerStream stream) {
  std::vector<int> commands;
  while (auto item = co_await stream.next()) {
    if (!*item) co_return std::make_pair(commands, std::move(*item).error());
    kestro::CommandResponse decoded;
    decoded.ParseFromString(**item);
    commands.push_back(decoded.command());
  }
  co_return std::make_pair(commands, make_status(StatusCode::Ok, ""));
}

class ChannelAgainstGrpcServer : public ::testing::TestWithParam<bool> {
 protected:
  ChannelAgainstGrpcServer() : fake_(options()) {}

  FakeControlPlane::Options options() {
    FakeControlPlane::Options o;
    if (GetParam()) {
      const auto server = ca_.issue_server({"localhost"});
      o.tls = ::kestro::testing::controlplane::ServerTls{server.chain_pem, server.private_key_pem};
    }
    return o;
  }

  Channel channel(const ::kestro::testing::TestCa& trusted) {
    return channel(trusted,
                   ChannelOptions{"127.0.0.1", static_cast<std::uint16_t>(fake_.port()), nullptr});
  }
  Channel channel() { return channel(ca_); }
  // To `options.port` with the PING times of `options`.
  Channel channel(const ChannelOptions& options) { return channel(ca_, options); }

 private:
  Channel channel(const ::kestro::testing::TestCa& trusted, ChannelOptions o) {
    if (GetParam()) {
      o.host = "localhost";
      auto context = net::make_client_tls_context(
          net::TlsClientSettings{false, {trusted.certificate_pem()}, {}, {}});
      EXPECT_TRUE(context);
      o.tls = *context;
    }
    return Channel(test_runtime().executor(), o);
  }

 protected:
  ::kestro::testing::TestCa ca_;
  FakeControlPlane fake_;
};

INSTANTIATE_TEST_SUITE_P(Transport, ChannelAgainstGrpcServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(ChannelAgainstGrpcServer, UnaryCall) {
  kestro::PolicyResponse answer;
  answer.set_policy("the policy");
  auto reply = Answer::reply(answer);
  reply.headers = {{"cache-control", "max-age=10"}, {"x-head", "h"}};
  reply.trailers = {{"cache-control", "max-age=20"}};
  fake_.answer("GetPolicy", reply);

  auto c = channel();
  ASSERT_TRUE(run(c.ready()));
  auto result = run(
      c.unary(policy_request("req", {{"authorization", "Bearer t0k3n"}, {"grpc-timeout", "10S"}})));
  ASSERT_TRUE(result) << short_text(result.error());
  EXPECT_EQ(policy_of(*result), "the policy");
  EXPECT_EQ(*result->metadata.get("cache-control"), "max-age=20");
  EXPECT_EQ(*result->metadata.get("x-head"), "h");

  const auto calls = fake_.calls("GetPolicy");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request_as<kestro::PolicyRequest>().client_request(), "req");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer t0k3n");
  ASSERT_TRUE(calls[0].deadline);
  EXPECT_GT(*calls[0].deadline, std::chrono::system_clock::now() + 5s);
}

TEST_P(ChannelAgainstGrpcServer, FailureStatusWithItsMessage) {
  fake_.answer("GetPolicy", Answer::failure(grpc::StatusCode::PERMISSION_DENIED, "no: 100% sure"));
  auto result = run(channel().unary(policy_request("req")));
  ASSERT_FALSE(result);
  EXPECT_EQ(short_text(result.error()), "PermissionDenied: no: 100% sure");
}

TEST_P(ChannelAgainstGrpcServer, CommandStreamInArrivalOrder) {
  auto feed = std::make_shared<StreamFeed>();
  Answer answer;
  answer.headers = {{"x-head", "dropped"}};
  answer.feed = feed;
  fake_.answer("GetCommands", answer);

  auto c = channel();
  auto stream = run(c.server_streaming(commands_request()));
  ASSERT_TRUE(stream) << short_text(stream.error());
  feed->push(command(kestro::GET_CONFIGURATION));
  feed->push(command(kestro::UNKNOWN));
  feed->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going"));
  auto [commands, end] = run(read_commands(std::move(*stream)));
  EXPECT_EQ(commands, (std::vector<int>{kestro::GET_CONFIGURATION, kestro::UNKNOWN}));
  EXPECT_EQ(short_text(end), "Unavailable: going");
}

asio::awaitable<std::string> cancelled_wait_then_read(Channel channel,
                                                      std::shared_ptr<StreamFeed> feed) {
  auto stream = co_await channel.server_streaming(commands_request());
  if (!stream) co_return "no stream: " + short_text(stream.error());
  asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
  auto raced = co_await (stream->next() || timer.async_wait(asio::use_awaitable));
  if (raced.index() != 1) co_return "the read won";
  feed->push(command(kestro::GET_CONFIGURATION));
  auto item = co_await stream->next();
  if (!item || !*item) co_return "no item after the cancelled read";
  feed->finish();
  auto end = co_await stream->next();
  co_return end ? "an item after the end" : "";
}

TEST_P(ChannelAgainstGrpcServer, CancellingAStreamReadLeavesTheStreamUsable) {
  auto feed = std::make_shared<StreamFeed>();
  Answer answer;
  answer.feed = feed;
  fake_.answer("GetCommands", answer);
  EXPECT_EQ(run(cancelled_wait_then_read(channel(), feed)), "");
}

TEST_P(ChannelAgainstGrpcServer, ConcurrentCallsShareOneConnection) {
  kestro::PolicyResponse answer;
  answer.set_policy("p");
  fake_.answer_always("GetPolicy", Answer::reply(answer));
  Answer held;
  held.hold_open = true;
  fake_.answer("GetCommands", held);

  auto c = channel();
  // A stream stays open while the unary calls run beside it.
  auto stream = run(c.server_streaming(commands_request()));
  ASSERT_TRUE(stream) << short_text(stream.error());
  auto calls = spawn_policy_calls(c, 20);
  for (auto& f : calls) {
    auto result = f.get();
    ASSERT_TRUE(result) << short_text(result.error());
  }
  EXPECT_EQ(run(c.stats()).connections_opened, 1u);
  // Dropping the stream resets it; the server sees the call end.
  stream = StreamResult(core::unexpected(Status{}));
  EXPECT_TRUE(fake_.wait_until_idle());
}

// Calls that all find the channel without a connection: they wait for the one that the first of
// them opens rather than each opening its own.
TEST_P(ChannelAgainstGrpcServer, ConcurrentFirstCallsOpenOneConnection) {
  kestro::PolicyResponse answer;
  answer.set_policy("p");
  fake_.answer_always("GetPolicy", Answer::reply(answer));

  auto c = channel();
  constexpr int kCalls = 24;
  auto calls = spawn_policy_calls(c, kCalls);
  for (auto& f : calls) {
    auto result = f.get();
    ASSERT_TRUE(result) << short_text(result.error());
    EXPECT_EQ(policy_of(*result), "p");
  }
  EXPECT_EQ(run(c.stats()).connections_opened, 1u);
  const auto seen = fake_.calls("GetPolicy");
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
  for (const auto& call : seen) {
    EXPECT_EQ(call.peer, seen.front().peer);
  }
  EXPECT_TRUE(fake_.wait_until_idle());
}

TEST_P(ChannelAgainstGrpcServer, ServerDeadlineFromGrpcTimeout) {
  Answer held;
  held.hold_open = true;
  fake_.answer("GetPolicy", held);
  auto result = run(channel().unary(policy_request("req", {{"grpc-timeout", "300m"}})));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, StatusCode::DeadlineExceeded);
  EXPECT_TRUE(fake_.wait_until_idle());
}

ChannelOptions watched(std::uint16_t port, std::chrono::milliseconds ping_after_silence,
                       std::chrono::milliseconds ping_timeout) {
  ChannelOptions options{"127.0.0.1", port, nullptr};
  options.ping_after_silence = ping_after_silence;
  options.ping_timeout = ping_timeout;
  return options;
}

// The control plane's connection goes silent behind a relay that hangs, while a new connection
// would work: the call under way fails once a PING goes unanswered, the next one dials anew.
TEST_P(ChannelAgainstGrpcServer, AConnectionThatFellSilentIsGivenUpAndTheNextCallDialsAnew) {
  kestro::PolicyResponse answer;
  answer.set_policy("p");
  fake_.answer_always("GetPolicy", Answer::reply(answer));
  ::kestro::testing::TcpRelay relay(static_cast<std::uint16_t>(fake_.port()));
  auto c = channel(watched(relay.port(), 200ms, 500ms));
  ASSERT_TRUE(run(c.unary(policy_request("1"))));
  relay.freeze_open();

  auto lost = run(c.unary(policy_request("2", {{"grpc-timeout", "20S"}})));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, StatusCode::Unavailable);
  EXPECT_EQ(lost.error().message,
            "The connection to " + c.authority() +
                " was closed after the server left a PING unanswered for 500 ms");

  auto again = run(c.unary(policy_request("3", {{"grpc-timeout", "5S"}})));
  ASSERT_TRUE(again) << short_text(again.error());
  EXPECT_EQ(policy_of(*again), "p");
  EXPECT_EQ(run(c.stats()).connections_opened, 2u);
  const auto calls = fake_.calls("GetPolicy");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].peer, calls[1].peer);
}

// A call the server holds: PINGs show the connection alive, and stay within what a gRPC server
// allows while it sends nothing (more would bring GOAWAY "too_many_pings" and end the call
// with code Unavailable instead of its deadline).
TEST_P(ChannelAgainstGrpcServer, AHeldCallIsPingedNoMoreThanTheServerAllows) {
  Answer held;
  held.hold_open = true;
  held.send_headers = false;
  fake_.answer("GetPolicy", held);
  kestro::PolicyResponse answer;
  answer.set_policy("p");
  fake_.answer_always("GetPolicy", Answer::reply(answer));
  auto c = channel(watched(static_cast<std::uint16_t>(fake_.port()), 50ms, 1s));

  auto slow = run(c.unary(policy_request("held", {{"grpc-timeout", "1500m"}})));
  ASSERT_FALSE(slow);
  // Whichever side's deadline came first; not the end of the connection.
  EXPECT_EQ(slow.error().code, StatusCode::DeadlineExceeded) << short_text(slow.error());
  EXPECT_EQ(run(c.stats()).pings_sent, 2u);

  auto next = run(c.unary(policy_request("next", {{"grpc-timeout", "5S"}})));
  ASSERT_TRUE(next) << short_text(next.error());
  EXPECT_EQ(run(c.stats()).connections_opened, 1u);
  EXPECT_TRUE(fake_.wait_until_idle());
}

TEST(ChannelTls, UntrustedServerFailsReadinessWithTheHandshakeError) {
  ::kestro::testing::TestCa ca;
  const auto server = ca.issue_server({"localhost"});
  FakeControlPlane::Options options;
  options.tls =
      ::kestro::testing::controlplane::ServerTls{server.chain_pem, server.private_key_pem};
  FakeControlPlane fake(options);
  ::kestro::testing::TestCa other("Another CA");
  auto context = net::make_client_tls_context(
      net::TlsClientSettings{false, {other.certificate_pem()}, {}, {}});
  ASSERT_TRUE(context);
  Channel channel(test_runtime().executor(),
                  ChannelOptions{"localhost", static_cast<std::uint16_t>(fake.port()), *context});
  auto ready = run(channel.ready());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().failure_line(),
            "could not connect to localhost:" + std::to_string(fake.port()) +
                ": TLS handshake failed: certificate verify failed: self-signed certificate in "
                "certificate chain");
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace kestro::rpc
