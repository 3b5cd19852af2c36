// The channel against control planes that misbehave at the connection's level: an answer too
// large for the header decoder, a drain with calls in flight, a peer that answers PINGs but opens
// no flow-control window, a peer that sends PINGs and never reads, peers that fail every
// connection, and a control plane that comes back after an outage. Each case states what every call
// got, how many connections the peer saw, and that no request was processed twice.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestro.pb.h"
#include "kestro/net/tls.hpp"
#include "kestro/rpc/channel.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/tcp_relay.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/rpc/raw_http2_peer.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::rpc {
namespace {

using namespace std::chrono_literals;
using ::kestro::testing::run;
using ::kestro::testing::TcpRelay;
using ::kestro::testing::test_runtime;
using ::kestro::testing::TestCa;
using ::kestro::testing::controlplane::Answer;
using ::kestro::testing::controlplane::FakeControlPlane;
using ::kestro::testing::rpc::Fields;
using ::kestro::testing::rpc::grpc_head;
using ::kestro::testing::rpc::grpc_message_frame;
using ::kestro::testing::rpc::grpc_trailers;
using ::kestro::testing::rpc::PeerOptions;
using ::kestro::testing::rpc::PeerRequest;
using ::kestro::testing::rpc::PeerWriter;
using ::kestro::testing::rpc::RawHttp2Peer;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRefusedStream = 7;

ChannelOptions options_for(std::uint16_t port) {
  return ChannelOptions{"127.0.0.1", port, nullptr};
}

CallRequest call(std::string message, std::string timeout = "10S") {
  return CallRequest{
      "/test.Service/Method", {{"grpc-timeout", std::move(timeout)}}, std::move(message), {}};
}

std::future<UnaryResult> start(const Channel& channel, CallRequest request) {
  Channel copy = channel;
  return asio::co_spawn(test_runtime().executor(), copy.unary(std::move(request)),
                        asio::use_future);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void answer_with_body(PeerWriter& w, std::int32_t stream, const std::string& body) {
  w.headers(stream, grpc_head());
  w.data(stream, grpc_message_frame("answer to " + body));
  w.headers(stream, grpc_trailers(0), true);
}

// What the calls got, by request text: the answer's message or the status's short text.
std::map<std::string, std::string> outcomes(
    std::map<std::string, std::future<UnaryResult>>& calls) {
  std::map<std::string, std::string> out;
  for (auto& [text, f] : calls) {
    auto result = f.get();
    out[text] = result ? result->message : short_text(result.error());
  }
  return out;
}

// --- an answer too large for the header decoder fails its call alone -----------------------------

// Letters, which HPACK's Huffman code shortens.
std::string big_text(std::size_t n) {
  std::string text(n, 'e');
  for (std::size_t i = 0; i < n; i += 97) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// A text that the Huffman code would lengthen, so that it goes on the wire as long as it is.
std::string big_plain_text(std::size_t n) { return std::string(n, '~'); }

struct LargeAnswerCase {
  const char* name;
  Fields status;  // the trailers-only answer of the call "big"
};

const std::string kLargeMessage = big_plain_text(70 * 1024);

const LargeAnswerCase kLargeAnswers[] = {
    // One field past what the decoder takes: without the guard, the connection ends with
    // COMPRESSION_ERROR.
    {"OneFieldOver64KiB", grpc_head({{"grpc-status", "13"}, {"grpc-message", kLargeMessage}})},
    // Fields each small enough, together past the header list limit.
    {"ManyFieldsOver64KiB", grpc_head({{"grpc-status", "13"},
                                       {"x-a", big_text(30 * 1024)},
                                       {"x-b", big_text(30 * 1024)},
                                       {"x-c", big_text(30 * 1024)}})},
};

// Header blocks far past what any one frame holds, in as many CONTINUATION frames as they take.
Fields block_of(std::size_t size, bool one_field) {
  if (one_field) return grpc_head({{"grpc-status", "13"}, {"grpc-message", big_plain_text(size)}});
  Fields fields = grpc_head({{"grpc-status", "13"}});
  for (std::size_t i = 0, total = 0; total < size; ++i, total += 8000) {
    fields.emplace_back("x-" + std::to_string(i), big_plain_text(8000));
  }
  return fields;
}

const LargeAnswerCase kLargeBlocks[] = {
    {"OneFieldBlockOver1MiB", block_of((std::size_t{1} << 20) + 1, true)},
    {"ManyFieldsBlockOver1MiB", block_of((std::size_t{1} << 20) + 1, false)},
    {"OneFieldBlockOf4MiB", block_of(std::size_t{4} << 20, true)},
    {"ManyFieldsBlockOf4MiB", block_of(std::size_t{4} << 20, false)},
    {"OneFieldBlockOf16MiB", block_of(std::size_t{16} << 20, true)},
    {"ManyFieldsBlockOf16MiB", block_of(std::size_t{16} << 20, false)},
};

class LargeAnswer : public ::testing::TestWithParam<LargeAnswerCase> {};

INSTANTIATE_TEST_SUITE_P(ChannelFaults, LargeAnswer, ::testing::ValuesIn(kLargeAnswers),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(ChannelFaultsBlocks, LargeAnswer, ::testing::ValuesIn(kLargeBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(LargeAnswer, FailsItsCallAloneAndTheConnectionGoesOn) {
  // "held" waits until "big" has arrived; then "big" gets the oversized answer and "held" its
  // own, after it on the same connection; "after" comes later on the same connection too.
  const auto& c = GetParam();
  std::map<std::string, std::int32_t> streams;
  RawHttp2Peer peer([&](const PeerRequest& r, PeerWriter& w) {
    const std::string body = r.body.substr(5);
    streams[body] = r.stream_id;
    if (body == "big") {
      w.headers(r.stream_id, c.status, true);
      answer_with_body(w, streams.at("held"), "held");
    } else if (body != "held") {
      answer_with_body(w, r.stream_id, body);
    }
  });
  Channel channel(test_runtime().executor(), options_for(peer.port()));
  std::map<std::string, std::future<UnaryResult>> calls;
  calls.emplace("held", start(channel, call("held")));
  ASSERT_TRUE(eventually([&] { return peer.requests().size() == 1; }));
  calls.emplace("big", start(channel, call("big")));
  auto got = outcomes(calls);
  EXPECT_EQ(got["held"], "answer to held");
  EXPECT_EQ(got["big"],
            "ResourceExhausted: The response's header block passes the limit of 65536 bytes");

  auto after = run(channel.unary(call("after")));
  ASSERT_TRUE(after) << short_text(after.error());
  EXPECT_EQ(after->message, "answer to after");
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(run(channel.stats()).connections_opened, 1u);
  // The oversized answer's stream was reset by the client, nothing else.
  ASSERT_TRUE(peer.wait_for_resets(1));
  EXPECT_EQ(peer.resets().front().first, streams.at("big"));
}

TEST(ChannelFaults, AGrpcServersErrorWithAMessageOver64KiBFailsThatCallAlone) {
  // The independent server: its GetCertificate answer is a failure whose message passes 64 KiB;
  // the GetPolicy calls before and after it go on the same connection.
  FakeControlPlane fake;
  fake.answer_always("GetPolicy", Answer::reply(kestro::PolicyResponse()));
  fake.answer_always("GetCertificate", Answer::failure(grpc::StatusCode::INTERNAL, kLargeMessage));
  Channel channel(test_runtime().executor(), options_for(static_cast<std::uint16_t>(fake.port())));
  const auto request = [](const char* method) {
    return CallRequest{std::string("/kestro.CuspCommander/") + method,
                       {{"grpc-timeout", "10S"}},
                       kestro::PolicyRequest().SerializeAsString(),
                       {}};
  };
  auto before = run(channel.unary(request("GetPolicy")));
  ASSERT_TRUE(before) << short_text(before.error());
  auto big = run(channel.unary(request("GetCertificate")));
  ASSERT_FALSE(big);
  EXPECT_EQ(short_text(big.error()),
            "ResourceExhausted: The response's header block passes the limit of 65536 bytes");
  auto after = run(channel.unary(request("GetPolicy")));
  ASSERT_TRUE(after) << short_text(after.error());
  EXPECT_EQ(run(channel.stats()).connections_opened, 1u);
}

// --- requests the server did not process go out once more -------------------------------------

struct DrainCase {
  const char* name;
  // The peer's move on the first connection once `held` requests are there; later connections
  // answer every request.
  std::function<void(PeerWriter&, const std::vector<std::int32_t>&)> drain;
  // What each call of "c0".."c3" gets, and how many times the peer answered each.
  std::vector<std::string> got;
  int connections;
};

std::string answered(int i) { return "answer to c" + std::to_string(i); }

const std::string kClosedText = "Unavailable: The server closed the connection";

const DrainCase kDrains[] = {
    // A graceful drain as a restarting server or a load balancer does it: nothing processed.
    {"GoawayZeroThenClose",
     [](PeerWriter& w, const std::vector<std::int32_t>&) {
       w.goaway(0);
       w.close();
     },
     {answered(0), answered(1), answered(2), answered(3)},
     2},
    // The first two are processed and answered after GOAWAY; the others go out again.
    {"GoawayKeepsTheFirstTwo",
     [](PeerWriter& w, const std::vector<std::int32_t>& s) {
       w.goaway(s[1]);
       for (int i = 0; i < 2; ++i) answer_with_body(w, s[i], "c" + std::to_string(i));
       w.close();
     },
     {answered(0), answered(1), answered(2), answered(3)},
     2},
    // The first two may have been processed (within the GOAWAY's last stream) and get no answer
    // before the close: they fail rather than reach the server twice.
    {"GoawayKeepsTwoThenCloseWithoutAnswers",
     [](PeerWriter& w, const std::vector<std::int32_t>& s) {
       w.goaway(s[1]);
       w.close();
     },
     {kClosedText, kClosedText, answered(2), answered(3)},
     2},
    // REFUSED_STREAM on two of them: sent again, here on the same connection.
    {"RefusedStreams",
     [](PeerWriter& w, const std::vector<std::int32_t>& s) {
       w.reset(s[1], kRefusedStream);
       w.reset(s[3], kRefusedStream);
       answer_with_body(w, s[0], "c0");
       answer_with_body(w, s[2], "c2");
     },
     {answered(0), answered(1), answered(2), answered(3)},
     1},
};

class Drain : public ::testing::TestWithParam<DrainCase> {};

INSTANTIATE_TEST_SUITE_P(ChannelFaults, Drain, ::testing::ValuesIn(kDrains),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Drain, UnprocessedCallsAreSentOnceMoreAndNoneIsProcessedTwice) {
  const auto& c = GetParam();
  std::vector<std::int32_t> held;      // streams of the first connection, in arrival order
  std::multiset<std::string> answers;  // the bodies the peer answered
  bool drained = false;
  RawHttp2Peer peer([&](const PeerRequest& r, PeerWriter& w) {
    const std::string body = r.body.substr(5);
    if (r.connection == 1 && !drained) {
      held.push_back(r.stream_id);
      if (held.size() < 4) return;
      drained = true;
      // The answers the drain writes count as processed.
      c.drain(w, held);
      return;
    }
    answer_with_body(w, r.stream_id, body);
  });
  Channel channel(test_runtime().executor(), options_for(peer.port()));
  std::map<std::string, std::future<UnaryResult>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.emplace("c" + std::to_string(i), start(channel, call("c" + std::to_string(i))));
    // One after another, so that stream order is call order.
    ASSERT_TRUE(eventually([&] { return peer.streams_opened() >= i + 1; }));
  }
  auto got = outcomes(calls);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got["c" + std::to_string(i)], c.got[i]) << "c" << i;
  }
  EXPECT_EQ(peer.connections(), c.connections);
  // Every body reached the server at most once more than it was refused: a body the peer saw
  // on the second connection was one it did not process on the first.
  std::map<std::string, int> seen_on_second;
  for (const auto& r : peer.requests()) {
    if (r.connection == 2) ++seen_on_second[r.body.substr(5)];
  }
  for (const auto& [body, count] : seen_on_second) EXPECT_EQ(count, 1) << body;
  if (std::string(c.name) == "GoawayKeepsTheFirstTwo") {
    EXPECT_EQ(seen_on_second.count("c0") + seen_on_second.count("c1"), 0u);
  }
}

TEST(ChannelFaults, ACallRefusedTwiceFailsWithTheRefusal) {
  // Every connection drains at once: the call goes out twice, then fails.
  RawHttp2Peer peer([](const PeerRequest&, PeerWriter& w) {
    w.goaway(0);
    w.close();
  });
  Channel channel(test_runtime().executor(), options_for(peer.port()));
  auto result = run(channel.unary(call("once")));
  ASSERT_FALSE(result);
  EXPECT_EQ(short_text(result.error()),
            "Unavailable: The server is closing the connection (GOAWAY with HTTP/2 error code 0 "
            "(NO_ERROR)) and did not process the call");
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(peer.requests().size(), 2u);
}

// --- a connection that answers PINGs but opens no window --------------------------------------

TEST(ChannelFaults, AConnectionThatOpensNoWindowIsClosedAfterTheLivenessWindowHoweverChatty) {
  // The first connection serves a first call (sent before its window settings arrive), then
  // answers every PING and sends its own every 50 ms, but opens no flow-control window for the
  // next call's body. That call ends once the liveness window (200 ms + 500 ms) passes without
  // progress, long before its 20 s deadline, and the next call goes to a new connection at once
  // (the first one served, so no back-off holds it).
  PeerOptions peer_options;
  peer_options.closed_window_connections = 1;
  peer_options.ping_every = 50ms;
  RawHttp2Peer peer([](const PeerRequest& r,
                       PeerWriter& w) { answer_with_body(w, r.stream_id, r.body.substr(5, 5)); },
                    peer_options);
  auto options = options_for(peer.port());
  options.ping_after_silence = 200ms;
  options.ping_timeout = 500ms;
  Channel channel(test_runtime().executor(), options);
  auto warm = run(channel.unary(call("warm0")));
  ASSERT_TRUE(warm) << short_text(warm.error());
  const std::string body = "stuck" + std::string(100 * 1024, 'b');
  const auto started = Clock::now();
  auto stuck = run(channel.unary(call(body, "20S")));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(short_text(stuck.error()),
            "Unavailable: The connection to 127.0.0.1:" + std::to_string(peer.port()) +
                " was closed after the server left its calls without flow-control window for "
                "700 ms");
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(peer.requests().size(), 1u);

  auto next = run(channel.unary(call("fresh" + std::string(100 * 1024, 'b'), "20S")));
  ASSERT_TRUE(next) << short_text(next.error());
  EXPECT_EQ(next->message, "answer to fresh");
  EXPECT_EQ(peer.connections(), 2);
}

// --- failed connections back off ------------------------------------------------------------

TEST(ChannelFaults, AnUntrustedCertificateCostsOneHandshakePerBackOffNotOnePerCall) {
  TestCa server_ca;
  TestCa other_ca("Another CA");
  const auto server = server_ca.issue_server({"localhost"});
  FakeControlPlane::Options fake_options;
  fake_options.tls =
      ::kestro::testing::controlplane::ServerTls{server.chain_pem, server.private_key_pem};
  FakeControlPlane fake(fake_options);
  TcpRelay relay(static_cast<std::uint16_t>(fake.port()));
  ChannelOptions options{"localhost", relay.port(), nullptr};
  auto context = net::make_client_tls_context(
      net::TlsClientSettings{false, {other_ca.certificate_pem()}, {}, {}});
  ASSERT_TRUE(context);
  options.tls = *context;
  options.reconnect_backoff_initial = 1min;
  Channel channel(test_runtime().executor(), options);

  auto ready = run(channel.ready());
  ASSERT_FALSE(ready);
  const std::string failure = ready.error().failure_line();
  EXPECT_TRUE(failure.starts_with("could not connect to localhost:" + std::to_string(relay.port()) +
                                  ": TLS handshake failed: certificate verify failed"))
      << failure;
  for (int i = 0; i < 20; ++i) {
    auto result = run(channel.unary(call("c")));
    ASSERT_FALSE(result);
    EXPECT_EQ(short_text(result.error()), "Unavailable: " + failure);
  }
  EXPECT_FALSE(run(channel.ready()));
  EXPECT_EQ(relay.stats().accepted, 1u);
  EXPECT_TRUE(fake.calls().empty());
}

TEST(ChannelFaults, APeerThatDrainsEveryConnectionIsDialledLessOftenEachTime) {
  // The first four connections drain at once; the fifth serves. A call goes out twice (the
  // second time on a new connection at once); the failures then hold new connections back
  // 200 ms × 1.6 after the second and × 1.6³ after the fourth, while calls fail at once.
  RawHttp2Peer peer([](const PeerRequest& r, PeerWriter& w) {
    if (r.connection <= 4) {
      w.goaway(0);
      w.close();
      return;
    }
    answer_with_body(w, r.stream_id, r.body.substr(5));
  });
  auto options = options_for(peer.port());
  options.reconnect_backoff_initial = 200ms;
  options.reconnect_backoff_max = 5s;
  Channel channel(test_runtime().executor(), options);
  const std::string held_back =
      "Unavailable: could not connect to 127.0.0.1:" + std::to_string(peer.port()) +
      ": The server is closing the connection (GOAWAY with HTTP/2 "
      "error code 0 (NO_ERROR))";
  const auto started = Clock::now();
  std::map<std::string, int> failures;
  std::optional<UnaryResult> served;
  while (Clock::now() - started < 10s) {
    const auto at = Clock::now();
    auto result = run(channel.unary(call("c")));
    if (result) {
      served = std::move(result);
      break;
    }
    const auto text = short_text(result.error());
    ++failures[text];
    if (text == held_back) {
      EXPECT_LT(Clock::now() - at, 1s) << "a call waited out the back-off";
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ((*served)->message, "answer to c");
  EXPECT_GE(Clock::now() - started, 320ms + 819ms);
  EXPECT_EQ(peer.connections(), 5);
  // Two calls each went out twice and were refused twice; every other failure was the back-off.
  EXPECT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures["Unavailable: The server is closing the connection (GOAWAY with HTTP/2 "
                     "error code 0 (NO_ERROR)) and did not process the call"],
            2);
  EXPECT_GE(failures[held_back], 1);
  EXPECT_EQ(peer.requests().size(), 5u);
}

// --- a peer that sends PINGs and never reads ------------------------------------------------

// A server in front of a real one: its first connection sends SETTINGS and then PING after PING
// as fast as it can, and reads nothing; every later connection is carried to the real server.
class PingFloodThenRelay {
 public:
  explicit PingFloodThenRelay(std::uint16_t backend_port) : backend_port_(backend_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive window, inherited by the connections: the client's writes stop soon.
    const int small = 4096;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~PingFloodThenRelay() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  // Whether the flood ended because the client closed the connection, and what it had sent.
  std::future<bool>& flood_ended() { return flood_ended_future_; }
  std::uint64_t flood_bytes() const { return flood_bytes_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      keep(fd);
      if (++connections_ == 1) {
        threads_.emplace_back([this, fd] { flood(fd); });
        continue;
      }
      const int backend = ::socket(AF_INET, SOCK_STREAM, 0);
      keep(backend);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(backend_port_);
      if (::connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
      threads_.emplace_back([fd, backend] { copy(fd, backend); });
      threads_.emplace_back([fd, backend] { copy(backend, fd); });
    }
  }

  void keep(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }

  static void copy(int from, int to) {
    char buffer[16 * 1024];
    for (;;) {
      const auto n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  void flood(int fd) {
    // An empty SETTINGS, then PINGs (17 bytes each), in writes of about 64 KiB; bounded, so that
    // a client that never closes cannot keep the test running.
    const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    std::string pings;
    for (int i = 0; i < 3855; ++i) {
      pings += std::string("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9) + "pingpong";
    }
    bool closed = ::send(fd, settings.data(), settings.size(), MSG_NOSIGNAL) < 0;
    while (!closed && !stopping_ && flood_bytes_ < (std::uint64_t{1} << 30)) {
      const auto n = ::send(fd, pings.data(), pings.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        closed = true;
        break;
      }
      flood_bytes_ += static_cast<std::uint64_t>(n);
    }
    flood_ended_promise_.set_value(closed);
  }

  std::uint16_t backend_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> flood_bytes_{0};
  std::promise<bool> flood_ended_promise_;
  std::future<bool> flood_ended_future_ = flood_ended_promise_.get_future();
  std::mutex mutex_;
  std::vector<int> fds_;
  std::thread accept_thread_;
  std::vector<std::thread> threads_;  // the connections' threads; only the accept loop adds
};

TEST(ChannelFaults, APeerThatSendsPingsAndNeverReadsIsClosedAsFloodingWithinBoundedMemory) {
  RawHttp2Peer backend([](const PeerRequest& r, PeerWriter& w) {
    answer_with_body(w, r.stream_id, r.body.substr(5));
  });
  PingFloodThenRelay front(backend.port());
  auto options = options_for(front.port());
  options.reconnect_backoff_initial = 1ms;
  Channel channel(test_runtime().executor(), options);

  // The call's connection is the flooding one: the ACKs the client owes pile up unread.
  auto flooded = run(channel.unary(call("during", "60S")));
  ASSERT_FALSE(flooded);
  EXPECT_EQ(short_text(flooded.error()),
            "Unavailable: The connection to 127.0.0.1:" + std::to_string(front.port()) +
                " was closed after an HTTP/2 error of the server: Flooding was detected in this "
                "HTTP/2 session, and it must be closed");
  // The peer's flood ended because the client closed the connection.
  ASSERT_EQ(front.flood_ended().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(front.flood_ended().get());
  // What the client held for the peer stopped at its bound (and a frame), however much the peer
  // sent.
  const auto stats = run(channel.stats());
  EXPECT_GE(stats.largest_output_held, std::size_t{1} << 20);
  EXPECT_LE(stats.largest_output_held, (std::size_t{1} << 20) + 64 * 1024);
  EXPECT_GT(front.flood_bytes(), std::uint64_t{2} << 20);

  // A later call goes to a new connection (after the short back-off) and is answered.
  std::optional<UnaryResult> after;
  ASSERT_TRUE(eventually([&] {
    after = run(channel.unary(call("after")));
    return after->has_value();
  }));
  EXPECT_EQ((*after)->message, "answer to after");
  EXPECT_EQ(front.connections(), 2);
}

// --- a control plane back after an outage --------------------------------------------------

// A port on loopback where nothing listens: connections are refused (the socket is bound and not
// listening, so no other test takes the port meanwhile). release() frees it for a server.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { release(); }
  std::uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ChannelFaults, CallsAreServedWithinMomentsOfTheControlPlanesReturnWhateverTheBackOff) {
  // The back-off after the refusals would hold new connections for a minute and more; the
  // control plane comes back on its port, and a call is answered well within 2 s of that.
  FakeControlPlane fake;
  fake.answer_always("GetPolicy", Answer::reply(kestro::PolicyResponse()));
  RefusingPort down;
  ChannelOptions options = options_for(down.port());
  options.reconnect_backoff_initial = 1min;
  options.reconnect_backoff_max = 5min;
  Channel channel(test_runtime().executor(), options);
  const auto request = [] {
    return CallRequest{"/kestro.CuspCommander/GetPolicy",
                       {{"grpc-timeout", "10S"}},
                       kestro::PolicyRequest().SerializeAsString(),
                       {}};
  };
  const std::string refused =
      "Unavailable: could not connect to 127.0.0.1:" + std::to_string(down.port()) +
      ": Connection refused";
  for (int i = 0; i < 5; ++i) {
    auto result = run(channel.unary(request()));
    ASSERT_FALSE(result);
    EXPECT_EQ(short_text(result.error()), refused);
  }

  down.release();
  TcpRelay back(static_cast<std::uint16_t>(fake.port()), down.port());
  const auto returned = Clock::now();
  std::optional<UnaryResult> served;
  int failed = 0;
  while (Clock::now() - returned < 10s) {
    // Each call ends at once: served, or failed with the back-off's error.
    auto result = run(channel.unary(request()));
    if (result) {
      served = std::move(result);
      break;
    }
    ++failed;
    ASSERT_EQ(short_text(result.error()), refused);
  }
  ASSERT_TRUE(served.has_value());
  EXPECT_LT(Clock::now() - returned, 2s) << failed << " calls failed meanwhile";
  EXPECT_EQ(back.stats().accepted, 1u);
  EXPECT_EQ(fake.calls("GetPolicy").size(), 1u);
}

TEST(ChannelFaults, APeerThatAcceptsTcpButFailsTlsGetsNoMoreHandshakesThanTheBackOffAllows) {
  // Refused at first; then the port accepts TCP, but the certificate is not trusted: one
  // handshake, and the calls after it fail at once for the back-off's minute.
  TestCa server_ca;
  TestCa other_ca("Another CA");
  const auto server = server_ca.issue_server({"localhost"});
  FakeControlPlane::Options fake_options;
  fake_options.tls =
      ::kestro::testing::controlplane::ServerTls{server.chain_pem, server.private_key_pem};
  FakeControlPlane fake(fake_options);
  RefusingPort down;
  ChannelOptions options{"localhost", down.port(), nullptr};
  auto context = net::make_client_tls_context(
      net::TlsClientSettings{false, {other_ca.certificate_pem()}, {}, {}});
  ASSERT_TRUE(context);
  options.tls = *context;
  options.reconnect_backoff_initial = 1min;
  Channel channel(test_runtime().executor(), options);
  const std::string prefix =
      "Unavailable: could not connect to localhost:" + std::to_string(down.port());
  auto refused = run(channel.unary(call("c")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(short_text(refused.error()), prefix + ": Connection refused");

  down.release();
  TcpRelay relay(static_cast<std::uint16_t>(fake.port()), down.port());
  std::string text;
  const auto returned = Clock::now();
  while (Clock::now() - returned < 10s && !text.starts_with(prefix + ": TLS")) {
    auto result = run(channel.unary(call("c")));
    ASSERT_FALSE(result);
    text = short_text(result.error());
  }
  EXPECT_TRUE(text.starts_with(prefix + ": TLS handshake failed: certificate verify failed"))
      << text;
  for (int i = 0; i < 50; ++i) {
    auto result = run(channel.unary(call("c")));
    ASSERT_FALSE(result);
    EXPECT_EQ(short_text(result.error()), text);
  }
  EXPECT_FALSE(run(channel.ready()));
  EXPECT_EQ(relay.stats().accepted, 1u);
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace kestro::rpc
