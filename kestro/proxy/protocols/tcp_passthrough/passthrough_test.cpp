#include "kestro/proxy/protocols/tcp_passthrough/passthrough.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestro/aws/crypto.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/random.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/lib.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/event_sending/event_queue_inspection.hpp"
#include "kestro/testing/proxy/protocols/shared/event_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::tcp_passthrough {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using core::log::Level;
using directive::EventSeverity;
using resolvers::ResolverError;

constexpr std::string_view kTarget = "kestro_proxy::protocols::tcp_passthrough";

using shared::testing::CountingRandom;

class FixedLookup final : public DnsForwardLookup {
 public:
  explicit FixedLookup(core::Result<tcp::endpoint> answer) : answer_(std::move(answer)) {}
  asio::awaitable<core::Result<tcp::endpoint>> resolve(std::string_view host_port) const override {
    asked.emplace_back(host_port);
    co_return answer_;
  }
  mutable std::vector<std::string> asked;

 private:
  core::Result<tcp::endpoint> answer_;
};

// A second descriptor of a socket that the run owns: socket options set through the run's
// descriptor show through it, and the socket lives on until both are closed.
class SharedDescriptor {
 public:
  SharedDescriptor() = default;
  explicit SharedDescriptor(int fd) : fd_(::dup(fd)) {}
  SharedDescriptor(const SharedDescriptor&) = delete;
  SharedDescriptor& operator=(const SharedDescriptor&) = delete;
  SharedDescriptor& operator=(SharedDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~SharedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The option's value, or -1 when it cannot be read.
  int option(int level, int name) const {
    int value = -1;
    socklen_t size = sizeof value;
    if (fd_ < 0 || ::getsockopt(fd_, level, name, &value, &size) != 0) return -1;
    return value;
  }

 private:
  int fd_ = -1;
};

// Counts its calls and connects for real unless told to fail; keeps a descriptor of the socket it
// connected.
class CountingConnector final : public shared::ServerWorkloadConnecting {
 public:
  asio::awaitable<core::Result<std::unique_ptr<shared::ServerWorkloadConnection>>>
  try_connect_to_server(std::string address, shared::ConnectionTimeout timeout) const override {
    addresses.push_back(address);
    auto connection =
        co_await shared::ServerWorkloadConnector().try_connect_to_server(address, timeout);
    if (!connection || !keep_descriptor) co_return connection;
    // The record's stream hides its socket: take the socket out, keep a descriptor and hand a
    // record around the same socket on.
    auto transport = (*connection)->stream.release_plain_transport();
    if (!transport) co_return core::fail("the connector's stream is not a plain socket");
    connected = SharedDescriptor(transport->socket.native_handle());
    co_return std::make_unique<shared::ServerWorkloadConnection>(
        (*connection)->peer_address, std::in_place_type<tcp::socket>, std::move(transport->socket));
  }
  mutable std::vector<std::string> addresses;
  // Whether to keep a descriptor of the connected socket in `connected`. It keeps the socket
  // open, so the test lets it go before it waits for the tunnel's end.
  bool keep_descriptor = false;
  mutable SharedDescriptor connected;
};

// A connect that never completes by itself; `reached` is ready once it has begun.
class HangingConnector final : public shared::ServerWorkloadConnecting {
 public:
  asio::awaitable<core::Result<std::unique_ptr<shared::ServerWorkloadConnection>>>
  try_connect_to_server(std::string, shared::ConnectionTimeout) const override {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    reached.set_value();
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return core::fail("the connect ended: " + ec.message());
  }
  mutable std::promise<void> reached;
};

directive::AgentProxyDirective full_directive() {
  return shared::testing::full_directive("payments-db");
}

// A port nothing listens on.
std::uint16_t refused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// The run under test on the test runtime, over a real loopback connection whose other end the
// test holds (blocking, in its own io_context).
class Passthrough : public ::testing::Test {
 protected:
  // Starts the run for `outcome`, with `lookup` answering for the target (`target_`,
  // "db.example.test:5432" unless a test says otherwise).
  // `first_bytes` are sent before the run starts, so that identification finds them.
  void start(resolvers::DirectiveResult outcome, core::Result<tcp::endpoint> lookup_answer,
             std::string_view first_bytes = {}) {
    lookup_ = std::make_shared<FixedLookup>(std::move(lookup_answer));
    tcp::acceptor acceptor(io_, tcp::endpoint(make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    tcp::socket inside = acceptor.accept(kestro::testing::test_runtime().executor());
    if (watch_sockets_) inside_ = SharedDescriptor(inside.native_handle());
    if (!first_bytes.empty()) asio::write(client_, asio::buffer(first_bytes));
    PassthroughEnvironment environment;
    environment.event_queue = queue_;
    environment.sources.clock = std::make_shared<core::ManualClock>();
    environment.sources.random = std::make_shared<CountingRandom>();
    environment.stop = stop_;
    std::shared_ptr<const shared::ServerWorkloadConnecting> connector = connector_;
    if (connecting_) connector = connecting_;
    done_ = asio::co_spawn(kestro::testing::test_runtime().executor(),
                           run_tcp_passthrough(std::move(outcome), target_, lookup_,
                                               shared::ProxyStream(std::move(inside)), connector,
                                               8443, std::move(environment)),
                           asio::use_future);
  }
  void finish() {
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    done_.get();
  }
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const auto& text : kestro::testing::run(queued_texts(*queue_))) {
      out.push_back(nlohmann::json::parse(text));
    }
    return out;
  }
  // Type, reason (or "-") and severity of each event.
  std::vector<std::string> outline() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      out.push_back(e["meta"]["eventType"].get<std::string>() + " | " +
                    e["outcome"].value("reason", "-") + " | " +
                    e["meta"]["severity"].get<std::string>());
    }
    return out;
  }
  std::string read_to_end(tcp::socket& socket) {
    std::string data;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(data), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return data;
  }

  TunnelTarget target_{"db.example.test", tcp::endpoint(make_address("10.0.0.5"), 50000), 5432};
  kestro::testing::LogCapture logs_;
  asio::io_context io_;
  tcp::socket client_{io_};
  std::shared_ptr<event_sending::EventQueue> queue_ = std::make_shared<event_sending::EventQueue>();
  std::shared_ptr<FixedLookup> lookup_;
  std::shared_ptr<CountingConnector> connector_ = std::make_shared<CountingConnector>();
  // Connects in place of `connector_` when set.
  std::shared_ptr<const shared::ServerWorkloadConnecting> connecting_;
  // How the test stops the run, as the owner of the connections does; asked on the run's worker.
  std::shared_ptr<shared::TunnelStop> stop_ = std::make_shared<shared::TunnelStop>();
  void stop_run() {
    asio::post(kestro::testing::test_runtime().executor(), [stop = stop_] { stop->request(); });
  }
  // Whether start() keeps a descriptor of the run's end of the client workload's connection in
  // `inside_` (and the connector one of the run's server side), which keeps them open.
  bool watch_sockets_ = false;
  SharedDescriptor inside_;
  std::future<void> done_;
};

TEST_F(Passthrough, AnUnresolvableTargetEndsWithoutAnEvent) {
  start(full_directive(), core::fail("Unable to resolve an address for: db.example.test:5432"));
  finish();
  EXPECT_EQ(lookup_->asked, std::vector<std::string>{"db.example.test:5432"});
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(connector_->addresses.empty());
  EXPECT_TRUE(logs_.contains(Level::Error, "kestro_proxy::protocols::http::connect",
                             "Unable to resolve server workload hostname. Terminating connection. "
                             "Error: Unable to resolve an address for: db.example.test:5432"));
  EXPECT_EQ(read_to_end(client_), "");
}

// Runs that end before copying: their events, in order, and that the server was never reached.
TEST_F(Passthrough, RunsThatEndBeforeCopyingReportWhy) {
  const std::uint16_t refused = refused_port();
  set_listener_ports(refused == 65535 ? 65534 : refused + 1);
  const std::uint16_t own_port = refused == 65535 ? 65534 : refused + 1;
  auto with_error = full_directive();
  with_error.error = directive::ErrorMessage{"policy says careful", EventSeverity::kWarning};
  const struct {
    std::string name;
    resolvers::DirectiveResult outcome;
    std::uint16_t port;
    std::vector<std::string> outline;
    std::vector<std::string> warnings;
    bool connects;
    std::string address = "127.0.0.1";
  } cases[] = {
      {"fatal directive error",
       core::unexpected(
           ResolverError::cannot_parse_directive("Kestro: Unable to parse directive.")),
       refused,
       {"tcp.open | Kestro: Unable to parse directive. | Error"},
       {"Kestro: Unable to parse directive.", "Terminating connection."},
       false},
      {"credential failure",
       core::unexpected(ResolverError(ResolverError::Kind::CannotGetCredential, "no creds")),
       refused,
       {"tcp.open | no creds | Error"},
       {"no creds", "Terminating connection."},
       false},
      {"loop after a failed fetch",
       core::unexpected(ResolverError::cannot_get_directive("control plane down")),
       own_port,
       {"tcp.open | Unable to retrieve directive: control plane down. | Warning",
        "tcp.open | Agent Proxy not allowed to connect to itself. | Error"},
       {"Agent Proxy not allowed to connect to itself.", "Terminating connection."},
       false},
      // Linux delivers a connection to 0.0.0.0 to the host itself, so it is a loop too.
      {"loop to the unspecified address",
       core::unexpected(ResolverError::cannot_get_directive("control plane down")),
       own_port,
       {"tcp.open | Unable to retrieve directive: control plane down. | Warning",
        "tcp.open | Agent Proxy not allowed to connect to itself. | Error"},
       {"Agent Proxy not allowed to connect to itself.", "Terminating connection."},
       false,
       "0.0.0.0"},
      {"connect failure after a directive error",
       with_error,
       refused,
       {"tcp.open | policy says careful | Warning",
        "tcp.open | Could not connect to the server workload: Connection refused | Error"},
       {"Terminating connection."},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    queue_ = std::make_shared<event_sending::EventQueue>();
    connector_->addresses.clear();
    client_ = tcp::socket(io_);
    start(c.outcome, tcp::endpoint(make_address(c.address), c.port));
    finish();
    EXPECT_EQ(outline(), c.outline);
    std::vector<std::string> warnings;
    for (const auto& r : logs_.records_for(kTarget)) {
      if (r.level == Level::Warn) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(connector_->addresses.size(), c.connects ? 1u : 0u);
    EXPECT_EQ(read_to_end(client_), "");
  }
}

TEST_F(Passthrough, CopiesBothWaysAndAHalfCloseStillGetsTheWholeAnswer) {
  tcp::acceptor server(io_, tcp::endpoint(make_address("127.0.0.1"), 0));
  // The directive's endpoint port wins over the tunnel's; the address is the resolved one.
  auto directive = full_directive();
  directive.server_workload.service_endpoint.emplace();
  directive.server_workload.service_endpoint->host = "elsewhere.example.test";
  directive.server_workload.service_endpoint->port = server.local_endpoint().port();
  // An HTTP client that sends its request and shuts its sending side, as HTTP/1.0 clients do.
  const std::string request = "GET /status HTTP/1.0\r\nHost: db\r\n\r\n";
  start(directive, tcp::endpoint(make_address("127.0.0.1"), 5432), request);
  client_.shutdown(tcp::socket::shutdown_send);
  tcp::socket workload = server.accept();
  EXPECT_EQ(read_to_end(workload), request);
  // The answer comes after the client's end and in pieces.
  const std::string answer(100'000, 'a');
  asio::write(workload, asio::buffer(answer.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  asio::write(workload, asio::buffer(answer.substr(10)));
  workload.close();
  EXPECT_EQ(read_to_end(client_), answer);
  finish();

  EXPECT_EQ(
      connector_->addresses,
      std::vector<std::string>{"127.0.0.1:" + std::to_string(server.local_endpoint().port())});
  EXPECT_EQ(outline(), (std::vector<std::string>{"tcp.open | - | Info", "tcp.close | - | Info"}));
  for (const auto& e : events()) EXPECT_EQ(e["meta"]["identifiedProtocol"], "http");
}

// A tunnel may be silent for hours, so only the peer's answer to a probe tells it is still
// there: both of the run's sockets probe, on the tunnel's timing rather than the kernel's two
// hours.
TEST_F(Passthrough, BothSocketsOfATunnelProbeASilentPeer) {
  tcp::acceptor server(io_, tcp::endpoint(make_address("127.0.0.1"), 0));
  watch_sockets_ = true;
  connector_->keep_descriptor = true;
  start(full_directive(), server.local_endpoint(), "ping");
  tcp::socket workload = server.accept();
  // The bytes flow: the run is past its set-up.
  std::string got(4, '\0');
  asio::read(workload, asio::buffer(got));
  EXPECT_EQ(got, "ping");
  const shared::TcpKeepalive expected;
  for (const auto* side : {&inside_, &connector_->connected}) {
    SCOPED_TRACE(side == &inside_ ? "client workload side" : "server workload side");
    EXPECT_EQ(side->option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(side->option(IPPROTO_TCP, TCP_KEEPIDLE), expected.idle.count());
    EXPECT_EQ(side->option(IPPROTO_TCP, TCP_KEEPINTVL), expected.interval.count());
    EXPECT_EQ(side->option(IPPROTO_TCP, TCP_KEEPCNT), expected.probes);
  }
  EXPECT_EQ(expected.idle, std::chrono::minutes(10));
  inside_ = SharedDescriptor();
  connector_->connected = SharedDescriptor();
  client_.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_end(workload), "");
  workload.close();
  read_to_end(client_);
  finish();
}

TEST_F(Passthrough, AnIpv6TargetIsLookedUpAsAnAuthorityAndReportedAsAHost) {
  boost::system::error_code ec;
  tcp::acceptor server(io_);
  server.open(tcp::v6(), ec);
  if (!ec) server.bind(tcp::endpoint(make_address("::1"), 0), ec);
  if (!ec) server.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  const std::uint16_t port = server.local_endpoint().port();
  target_.host = "::1";
  target_.port = 9443;
  start(full_directive(), tcp::endpoint(make_address("::1"), port), "ping");
  client_.shutdown(tcp::socket::shutdown_send);
  tcp::socket workload = server.accept();
  EXPECT_EQ(read_to_end(workload), "ping");
  workload.close();
  read_to_end(client_);
  finish();

  EXPECT_EQ(lookup_->asked, std::vector<std::string>{"[::1]:9443"});
  EXPECT_EQ(connector_->addresses, std::vector<std::string>{"[::1]:" + std::to_string(port)});
  const auto all = events();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& e : all) {
    EXPECT_EQ(e["network"]["serverWorkloadHost"], "::1") << e.dump();
    EXPECT_EQ(e["network"]["serverWorkloadIP"], "::1") << e.dump();
  }
}

TEST(TunnelTargetText, BracketsAnIpv6Host) {
  const tcp::endpoint client(make_address("10.0.0.5"), 50000);
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"::1", 9443, "[::1]:9443"},
      {"::ffff:1.2.3.4", 443, "[::ffff:1.2.3.4]:443"},
      {"192.0.2.7", 80, "192.0.2.7:80"},
      {"db.example.test", 5432, "db.example.test:5432"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnel_target_text(TunnelTarget{c.host, client, c.port}), c.text);
  }
}

TEST_F(Passthrough, AResetEndsBothDirectionsWithAFailureEvent) {
  tcp::acceptor server(io_, tcp::endpoint(make_address("127.0.0.1"), 0));
  start(core::unexpected(ResolverError::directive_host_mismatch("Directive host 'a' differs")),
        server.local_endpoint(), "*1\r\n$4\r\nPING\r\n");
  tcp::socket workload = server.accept();
  std::string got(14, '\0');
  asio::read(workload, asio::buffer(got));
  EXPECT_EQ(got, "*1\r\n$4\r\nPING\r\n");
  client_.set_option(asio::socket_base::linger(true, 0));
  client_.close();  // a reset, not an end of stream
  EXPECT_EQ(read_to_end(workload), "");
  finish();

  EXPECT_EQ(outline(), (std::vector<std::string>{
                           "tcp.open | Directive host 'a' differs | Error",
                           "tcp.open | Directive host 'a' differs | Error",
                           "tcp.close | An error occurred when proxying traffic: Connection reset "
                           "by peer | Error"}));
  EXPECT_EQ(events().back()["meta"]["identifiedProtocol"], "redis");
  EXPECT_TRUE(logs_.contains(Level::Error, kTarget,
                             "An error occurred when proxying traffic: Connection reset by peer"));
}

// A stop of the host while the bytes flow ends both sides at once, and the close is an ordinary
// one: neither peer failed.
TEST_F(Passthrough, AStopWhileTheBytesFlowEndsBothSidesWithAnOrdinaryClose) {
  tcp::acceptor server(io_, tcp::endpoint(make_address("127.0.0.1"), 0));
  start(full_directive(), server.local_endpoint(), "ping");
  tcp::socket workload = server.accept();
  std::string got(4, '\0');
  asio::read(workload, asio::buffer(got));
  stop_run();
  EXPECT_EQ(read_to_end(workload), "");
  EXPECT_EQ(read_to_end(client_), "");
  finish();

  EXPECT_EQ(outline(), (std::vector<std::string>{"tcp.open | - | Info", "tcp.close | - | Info"}));
  for (const auto& r : logs_.records_for(kTarget)) EXPECT_GT(r.level, Level::Warn) << r.message;
}

// A stop before the server workload is reached, or while it is being connected: the tunnel never
// opened, owes no event, and the aborted connect is nobody's failure.
TEST_F(Passthrough, AStopBeforeTheServerWorkloadIsReachedEndsWithoutAnEvent) {
  for (const bool during_connect : {false, true}) {
    SCOPED_TRACE(during_connect ? "during the connect" : "before the run");
    logs_.clear();
    client_ = tcp::socket(io_);
    stop_ = std::make_shared<shared::TunnelStop>();
    auto hanging = std::make_shared<HangingConnector>();
    if (during_connect) {
      connecting_ = hanging;
    } else {
      stop_->request();
    }
    start(full_directive(), tcp::endpoint(make_address("127.0.0.1"), 5432));
    if (during_connect) {
      hanging->reached.get_future().wait();
      stop_run();
    }
    finish();
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(connector_->addresses.empty());
    EXPECT_EQ(read_to_end(client_), "");
    for (const auto& r : logs_.records()) EXPECT_GT(r.level, Level::Warn) << r.message;
  }
}

TEST_F(Passthrough, A256MiBTransferEachWayArrivesIntact) {
  tcp::acceptor server(io_, tcp::endpoint(make_address("127.0.0.1"), 0));
  start(core::unexpected(ResolverError::cannot_get_directive("down")), server.local_endpoint());
  tcp::socket workload = server.accept();
  constexpr std::size_t kTotal = 256u << 20;
  constexpr std::size_t kChunk = 1u << 20;
  // Each side writes a pseudo-random stream and hashes what it receives; both directions run at
  // once, so neither side's buffers can hide a stall.
  const auto pump = [&](tcp::socket& out, tcp::socket& in, std::uint32_t seed,
                        aws::Digest& sent_hash, aws::Digest& received_hash) {
    std::thread writer([&out, seed, &sent_hash] {
      aws::Sha256 sha;
      std::string chunk(kChunk, '\0');
      std::uint32_t x = seed;
      for (std::size_t done = 0; done < kTotal; done += kChunk) {
        for (auto& ch : chunk) {
          x = x * 1664525u + 1013904223u;
          ch = static_cast<char>(x >> 24);
        }
        sha.update(chunk);
        asio::write(out, asio::buffer(chunk));
      }
      out.shutdown(tcp::socket::shutdown_send);
      sent_hash = sha.finish();
    });
    aws::Sha256 sha;
    std::string buffer(kChunk, '\0');
    std::size_t total = 0;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = in.read_some(asio::buffer(buffer), ec);
      sha.update(std::string_view(buffer.data(), n));
      total += n;
      if (ec) break;
    }
    received_hash = sha.finish();
    writer.join();
    return total;
  };
  aws::Digest up_sent{}, up_received{}, down_sent{}, down_received{};
  std::size_t down_total = 0;
  std::thread down([&] { down_total = pump(workload, client_, 7, down_sent, down_received); });
  const std::size_t up_total = pump(client_, workload, 11, up_sent, up_received);
  down.join();
  finish();
  EXPECT_EQ(up_total, kTotal);
  EXPECT_EQ(down_total, kTotal);
  EXPECT_EQ(up_sent, up_received);
  EXPECT_EQ(down_sent, down_received);
  EXPECT_EQ(outline(), (std::vector<std::string>{
                           "tcp.open | Unable to retrieve directive: down. | Warning",
                           "tcp.open | Unable to retrieve directive: down. | Warning",
                           "tcp.close | Unable to retrieve directive: down. | Warning"}));
}

TEST(TcpEvent, GoldenTexts) {
  shared::BaseContext context;
  CountingRandom random;
  context = new_tcp_context(full_directive(), tcp::endpoint(make_address("10.0.0.5"), 50000),
                            tcp::endpoint(make_address("192.0.2.7"), 5432), 8443, "db.example.test",
                            random);
  EXPECT_EQ(context.connection_id, "00010203-0405-4607-8809-0a0b0c0d0e0f");
  context.set_error("Directive host 'x' differs", EventSeverity::kError);
  EXPECT_EQ(
      controlplane::event_to_json(build_tcp_event(context, "2024-05-01T12:34:56.789Z",
                                                  TcpEventKind::Open, "event-1",
                                                  IdentifiedProtocol::Postgres))
          .dump(),
      R"({"meta":{"action":"forward","connectionId":"00010203-0405-4607-8809-0a0b0c0d0e0f",)"
      R"("eventId":"event-1","eventType":"tcp.open","identifiedProtocol":"postgres",)"
      R"("policyId":"policy-7","resourceSetId":"rs-3","severity":"Error",)"
      R"("timestamp":"2024-05-01T12:34:56.789Z"},)"
      R"("network":{"clientWorkloadIP":"10.0.0.5","clientWorkloadPort":50000,"proxyPort":8443,)"
      R"("serverWorkloadHost":"db.example.test","serverWorkloadIP":"192.0.2.7",)"
      R"("serverWorkloadPort":5432,"transportProtocol":"TCP"},)"
      R"("outcome":{"reason":"Directive host 'x' differs","result":"Passthrough"},)"
      R"("version":"1.0.0","workload":{"client":{"id":"cw-1","name":"billing"},)"
      R"("server":{"id":"sw-2","name":"payments-db"}}})");

  // Without a directive: no policy, no workloads, no resource set; a directive error would not
  // be consulted for the reason either.
  auto bare = new_tcp_context(core::unexpected(ResolverError::cannot_get_directive("x")),
                              tcp::endpoint(make_address("::1"), 1),
                              tcp::endpoint(make_address("::1"), 2), 1, "h", random);
  EXPECT_EQ(controlplane::event_to_json(
                build_tcp_event(bare, "t", TcpEventKind::Close, "e", std::nullopt))
                .dump(),
            R"({"meta":{"action":"forward","connectionId":")" +
                std::string(bare.connection_id.view()) +
                R"(","eventId":"e","eventType":"tcp.close","policyId":null,"severity":"Info",)"
                R"("timestamp":"t"},"network":{"clientWorkloadIP":"::1","clientWorkloadPort":1,)"
                R"("proxyPort":1,"serverWorkloadHost":"h","serverWorkloadIP":"::1",)"
                R"("serverWorkloadPort":2,"transportProtocol":"TCP"},)"
                R"("outcome":{"result":"Passthrough"},"version":"1.0.0",)"
                R"("workload":{"client":null,"server":null}})");
}

}  // namespace
}  // namespace kestro::proxy::protocols::tcp_passthrough
