#include "kestro/controlplane/cusp_commander_client.hpp"

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <thread>

#include "kestro/core/runtime.hpp"
#include "kestro/net/tls.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::controlplane {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::controlplane::Answer;
using testing::controlplane::FakeControlPlane;
using testing::controlplane::StreamFeed;

// A transport whose readiness or preparation can fail, and which marks every call it prepares.
class ScriptedTransport final : public CallTransporting {
 public:
  ScriptedTransport(rpc::Channel channel, std::optional<std::string> not_ready,
                    std::optional<std::string> refuse)
      : channel_(std::move(channel)),
        not_ready_(std::move(not_ready)),
        refuse_(std::move(refuse)) {}

  asio::awaitable<core::Result<void>> ready() override {
    if (not_ready_) co_return core::Result<void>(core::fail(*not_ready_));
    co_return core::Result<void>();
  }
  asio::awaitable<core::Result<void>> prepare(OutgoingCall& call) override {
    if (refuse_) co_return core::Result<void>(core::fail(*refuse_));
    call.metadata.insert("authorization", "Bearer t0k3n");
    call.metadata.append("x-method", call.extensions.method ? call.extensions.method->method : "");
    co_return core::Result<void>();
  }
  const rpc::Channel& channel() const override { return channel_; }

 private:
  rpc::Channel channel_;
  std::optional<std::string> not_ready_;
  std::optional<std::string> refuse_;
};

template <class T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

class CuspCommanderClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<CuspCommanderClient> client(std::optional<std::string> not_ready = {},
                                              std::optional<std::string> refuse = {}) {
    return std::make_unique<CuspCommanderClient>(std::make_unique<ScriptedTransport>(
        open_cusp_commander_channel(::kestro::testing::test_runtime().executor(), fake_.address(),
                                    nullptr),
        std::move(not_ready), std::move(refuse)));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    core::run_task(io_, store(std::move(task), out));
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) { core::run_task(io_, std::move(task)); }

  // Runs an operation on a fresh client.
  template <class Op>
  auto call(Op op) {
    auto c = client();
    return run(op(*c));
  }

  FakeControlPlane fake_;
  asio::io_context io_;
};

kestro::PolicyResponse policy(const std::string& text) {
  kestro::PolicyResponse p;
  p.set_policy(text);
  return p;
}

TEST_F(CuspCommanderClientTest, UnaryRoundTripMergesMetadataWithTheTrailerWinning) {
  auto answer = Answer::reply(policy("{\"id\":\"d1\"}"));
  answer.headers = {{"cache-control", "max-age=10"}, {"x-head", "h"}};
  answer.trailers = {{"cache-control", "max-age=20"}};
  fake_.answer("GetPolicy", answer);

  GrpcRequest<PolicyRequest> request{{"client", "agent", "work\xc3\xa9load"}, {}, {}};
  request.metadata.append("authorization", "Bearer stale");
  auto result = call([&](CuspCommanding& c) { return c.get_policy(std::move(request)); });

  ASSERT_TRUE(result) << debug_string(result.error());
  EXPECT_EQ(result->message.policy, "{\"id\":\"d1\"}");
  EXPECT_EQ(result->metadata.get_all("cache-control"), std::vector<std::string_view>{"max-age=20"});
  ASSERT_NE(result->metadata.get("x-head"), nullptr);
  EXPECT_EQ(*result->metadata.get("x-head"), "h");

  auto calls = fake_.calls("GetPolicy");
  ASSERT_EQ(calls.size(), 1u);
  const auto sent = calls[0].request_as<kestro::PolicyRequest>();
  EXPECT_EQ(sent.client_request(), "client");
  EXPECT_EQ(sent.agent_assessment(), "agent");
  EXPECT_EQ(sent.workload_assessment(), "work\xc3\xa9load");
  EXPECT_EQ(calls[0].headers("authorization"), std::vector<std::string>{"Bearer t0k3n"});
  EXPECT_EQ(calls[0].header("x-method"), "GetPolicy");
}

TEST_F(CuspCommanderClientTest, UnaryFailures) {
  // Trailers-only with status 0: no message.
  Answer empty;
  empty.send_headers = false;
  fake_.answer("GetCredentials", empty);
  auto missing = call([](CuspCommanding& c) { return c.get_credentials({}); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, StatusCode::Internal);
  EXPECT_EQ(missing.error().message, "Missing response message.");

  // A message followed by a failing status: the status wins.
  kestro::ConfigurationResponse configuration;
  configuration.set_configuration("cfg");
  auto denied = Answer::reply(configuration);
  denied.status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no \"way\"");
  denied.trailers = {{"x-trailer", "t"}};
  fake_.answer("GetConfiguration", denied);
  auto refused = call([](CuspCommanding& c) { return c.get_configuration({}); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::PermissionDenied);
  EXPECT_EQ(refused.error().message, "no \"way\"");
  ASSERT_NE(refused.error().metadata.get("x-trailer"), nullptr);

  // A message of 5 MiB is above the limit.
  const auto big = policy(std::string(5 * 1024 * 1024, 'p'));
  fake_.answer("GetPolicy", Answer::reply(big));
  auto too_big = call([](CuspCommanding& c) { return c.get_policy({}); });
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, StatusCode::OutOfRange);
  EXPECT_EQ(too_big.error().message, "Error, decoded message length too large: found " +
                                         std::to_string(big.SerializeAsString().size()) +
                                         " bytes, the limit is: 4194304 bytes");

  // A message that does not decode.
  Answer malformed;
  malformed.messages = {"\x08\x01"};
  fake_.answer("GetCertificate", malformed);
  auto bad = call([](CuspCommanding& c) { return c.get_certificate({}); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, StatusCode::Internal);
  EXPECT_EQ(bad.error().message,
            "failed to decode Protobuf message: CertificateResponse.certificate_chain: invalid "
            "wire type: Varint (expected LengthDelimited)");

  // An empty message is a complete EventResponse; further messages are dropped.
  Answer events;
  events.messages = {"", "\x0a\x01x"};
  fake_.answer("ReportEvents", events);
  auto reported = call([](CuspCommanding& c) { return c.report_events({}); });
  EXPECT_TRUE(reported);
}

TEST_F(CuspCommanderClientTest, ChannelFailuresSendNothing) {
  auto not_ready = client("connection worker stopped");
  auto r1 = run(not_ready->get_policy({}));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().code, StatusCode::Unknown);
  EXPECT_EQ(r1.error().message, "Service was not ready: connection worker stopped");

  auto unregistered = client({}, "The agent is not registered.");
  auto r2 = run(unregistered->get_credentials({}));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().code, StatusCode::Unknown);
  EXPECT_EQ(r2.error().message, "The agent is not registered.");
  auto r3 = run(unregistered->get_commands({}));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message, "The agent is not registered.");

  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(CuspCommanderClientTest, DeadlineAndReservedMetadata) {
  fake_.answer_always("GetPolicy", Answer::reply(policy("p")));
  GrpcRequest<PolicyRequest> with_deadline;
  with_deadline.metadata.append("grpc-timeout", "30000000u");
  with_deadline.metadata.append("content-type", "text/plain");
  with_deadline.metadata.append("x-custom", "kept");
  const auto sent_at = std::chrono::system_clock::now();
  ASSERT_TRUE(call([&](CuspCommanding& c) { return c.get_policy(std::move(with_deadline)); }));
  ASSERT_TRUE(call([](CuspCommanding& c) { return c.get_policy({}); }));

  auto calls = fake_.calls("GetPolicy");
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[0].deadline.has_value());
  EXPECT_GT(*calls[0].deadline, sent_at + 29s);
  // grpc rounds the timeout it writes up to its own unit.
  EXPECT_LE(*calls[0].deadline, std::chrono::system_clock::now() + 31s);
  // The caller's content-type never reached the wire (the server would have refused the call).
  EXPECT_TRUE(calls[0].headers("content-type").empty());
  EXPECT_EQ(calls[0].header("x-custom"), "kept");
  EXPECT_FALSE(calls[1].deadline.has_value());

  // A deadline that passes fails the call.
  Answer silent;
  silent.hold_open = true;
  fake_.answer("GetCertificate", silent);
  GrpcRequest<CertificateRequest> short_deadline;
  short_deadline.metadata.append("grpc-timeout", "100m");
  auto late = call([&](CuspCommanding& c) { return c.get_certificate(std::move(short_deadline)); });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, StatusCode::DeadlineExceeded);
}

TEST_F(CuspCommanderClientTest, CancellingAPendingCallEndsItOnTheServer) {
  Answer silent;
  silent.hold_open = true;
  fake_.answer("GetPolicy", silent);
  auto c = client();
  auto outcome = run([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    GrpcRequest<PolicyRequest> request;
    auto winner =
        co_await (c->get_policy(std::move(request)) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  }());
  EXPECT_TRUE(outcome);
  EXPECT_TRUE(fake_.wait_until_idle());
}

TEST_F(CuspCommanderClientTest, CompletionResumesOnTheCallersExecutor) {
  fake_.answer("ReportEvents", Answer::reply(kestro::EventResponse()));
  auto c = client();
  const bool same_thread = run([&]() -> asio::awaitable<bool> {
    const auto before = std::this_thread::get_id();
    GrpcRequest<EventRequests> request;
    auto r = co_await c->report_events(std::move(request));
    co_return r.has_value() && std::this_thread::get_id() == before;
  }());
  EXPECT_TRUE(same_thread);
}

kestro::CommandResponse command(int n) {
  kestro::CommandResponse m;
  m.set_command(static_cast<kestro::Command>(n));
  return m;
}

TEST_F(CuspCommanderClientTest, CommandStreamYieldsCommandsInOrder) {
  auto feed = std::make_shared<StreamFeed>();
  Answer open;
  open.headers = {{"x-head", "dropped"}};
  open.feed = feed;
  fake_.answer("GetCommands", open);
  auto c = client();

  GrpcRequest<CommandRequest> request{{"assessment"}, {}, {}};
  auto response = run(c->get_commands(std::move(request)));
  ASSERT_TRUE(response) << debug_string(response.error());
  // The head arrived before any command; the response keeps nothing of it.
  EXPECT_TRUE(response->metadata.empty());
  c.reset();  // the stream outlives its client

  feed->push(command(1));
  feed->push(command(0));
  feed->push(command(7));
  feed->finish(grpc::Status::OK);
  std::vector<std::string> seen;
  run([&]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await response->message.next();
      if (!item) break;
      seen.push_back(*item ? debug_string(**item) : debug_string(item->error()));
    }
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"CommandResponse { command: GetConfiguration }",
                                            "CommandResponse { command: Unknown }",
                                            "CommandResponse { command: 7 }"}));
  EXPECT_EQ(
      fake_.calls("GetCommands").at(0).request_as<kestro::CommandRequest>().agent_assessment(),
      "assessment");
  EXPECT_FALSE(fake_.calls("GetCommands").at(0).deadline.has_value());
}

TEST_F(CuspCommanderClientTest, CommandStreamEndsWithTheStatusOfAFailure) {
  auto feed = std::make_shared<StreamFeed>();
  Answer open;
  open.feed = feed;
  fake_.answer("GetCommands", open);
  feed->push(command(1));
  feed->push_raw("\x0a\x00");  // field 1 with the wrong wire type
  feed->push(command(1));      // never delivered
  auto c = client();
  std::vector<std::string> seen;
  run([&]() -> asio::awaitable<void> {
    GrpcRequest<CommandRequest> request;
    auto response = co_await c->get_commands(std::move(request));
    if (!response) co_return;
    for (;;) {
      auto item = co_await response->message.next();
      if (!item) break;
      seen.push_back(*item ? debug_string(**item) : item->error().message);
    }
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "CommandResponse { command: GetConfiguration }",
                      "failed to decode Protobuf message: CommandResponse.command: invalid wire "
                      "type: LengthDelimited (expected Varint)"}));
  EXPECT_TRUE(fake_.wait_until_idle());

  // A failing status in the trailers is the last item.
  auto failing = std::make_shared<StreamFeed>();
  Answer second;
  second.feed = failing;
  fake_.answer("GetCommands", second);
  failing->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
  std::optional<std::optional<CommandItem>> last;
  run([&]() -> asio::awaitable<void> {
    GrpcRequest<CommandRequest> request;
    auto response = co_await c->get_commands(std::move(request));
    if (!response) co_return;
    last = co_await response->message.next();
  }());
  ASSERT_TRUE(last && *last && !**last);
  EXPECT_EQ((**last).error().code, StatusCode::Unavailable);
  EXPECT_EQ((**last).error().message, "going away");

  // A trailers-only refusal.
  fake_.answer("GetCommands", Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "who?"));
  auto refused = run([&]() -> asio::awaitable<std::optional<GrpcStatus>> {
    GrpcRequest<CommandRequest> request;
    auto response = co_await c->get_commands(std::move(request));
    std::optional<GrpcStatus> failure;
    if (!response) {
      failure = response.error();
    } else {
      auto item = co_await response->message.next();
      if (item && !*item) failure = item->error();
    }
    co_return failure;
  }());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, StatusCode::Unauthenticated);
  EXPECT_EQ(refused->message, "who?");
}

TEST_F(CuspCommanderClientTest, WaitingForACommandCanBeAbandonedAndDroppingTheStreamEndsIt) {
  auto feed = std::make_shared<StreamFeed>();
  Answer open;
  open.feed = feed;
  fake_.answer("GetCommands", open);
  auto c = client();
  auto response = run(c->get_commands({}));
  ASSERT_TRUE(response);
  auto& stream = response->message;

  const bool timer_won = run([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto winner = co_await (stream.next() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  }());
  EXPECT_TRUE(timer_won);

  feed->push(command(1));
  auto item = run(stream.next());
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->command, 1);

  response = core::unexpected(GrpcStatus{});  // drops the stream
  EXPECT_TRUE(fake_.wait_until_idle());
}

TEST(CuspCommanderClientTls, CallsOverARealHandshake) {
  testing::TestCa ca;
  const auto server = ca.issue_server({"localhost"});
  FakeControlPlane::Options options;
  options.tls = testing::controlplane::ServerTls{server.chain_pem, server.private_key_pem};
  FakeControlPlane fake(options);
  kestro::PolicyResponse answer;
  answer.set_policy("over tls");
  fake.answer_always("GetPolicy", Answer::reply(answer));
  const std::string target = "localhost:" + std::to_string(fake.port());
  asio::io_context io;

  auto call_with_roots = [&](const std::string& roots) {
    auto context = net::make_client_tls_context(net::TlsClientSettings{false, {roots}, {}, {}});
    EXPECT_TRUE(context);
    CuspCommanderClient client(std::make_unique<GrpcChannelTransport>(open_cusp_commander_channel(
        ::kestro::testing::test_runtime().executor(), target, *context)));
    GrpcRequest<PolicyRequest> request;
    request.metadata.append("grpc-timeout", "10S");
    std::optional<GrpcResult<PolicyResponse>> out;
    core::run_task(io, store(client.get_policy(std::move(request)), out));
    return std::move(*out);
  };

  auto trusted = call_with_roots(ca.certificate_pem());
  ASSERT_TRUE(trusted) << debug_string(trusted.error());
  EXPECT_EQ(trusted->message.policy, "over tls");

  testing::TestCa other("Another CA");
  auto untrusted = call_with_roots(other.certificate_pem());
  ASSERT_FALSE(untrusted);
  // The readiness step opens the connection, so a failed handshake fails it.
  EXPECT_EQ(untrusted.error().code, StatusCode::Unknown);
  EXPECT_TRUE(untrusted.error().message.starts_with("Service was not ready: could not connect to "))
      << untrusted.error().message;
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(GrpcTimeout, Parsing) {
  EXPECT_EQ(parse_grpc_timeout("30000000u"), std::chrono::seconds(30));
  EXPECT_EQ(parse_grpc_timeout("5S"), std::chrono::seconds(5));
  EXPECT_EQ(parse_grpc_timeout("2H"), std::chrono::hours(2));
  EXPECT_EQ(parse_grpc_timeout("7n"), std::chrono::nanoseconds(7));
  EXPECT_EQ(parse_grpc_timeout("123456789S"), std::nullopt);  // more than 8 digits
  EXPECT_EQ(parse_grpc_timeout("S"), std::nullopt);
  EXPECT_EQ(parse_grpc_timeout("1x"), std::nullopt);
  EXPECT_EQ(parse_grpc_timeout("-1S"), std::nullopt);
}

}  // namespace
}  // namespace kestro::controlplane
