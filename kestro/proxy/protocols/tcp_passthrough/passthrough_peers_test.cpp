// Real clients and servers through the passthrough: each server is started by the test in a
// temporary directory on loopback, each client is the real program, and the passthrough stands
// where a CONNECT tunnel would put it (a loopback listener that passes every connection it
// accepts to run_tcp_passthrough toward the server).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/tcp_passthrough/passthrough.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/peers/mariadb_server.hpp"
#include "kestro/testing/peers/postgres_cluster.hpp"
#include "kestro/testing/peers/redis_server.hpp"
#include "kestro/testing/peers/run_program.hpp"
#include "kestro/testing/proxy/event_sending/event_queue_inspection.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::tcp_passthrough {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using kestro::testing::peers::run_program;

class LoopbackLookup final : public DnsForwardLookup {
 public:
  asio::awaitable<core::Result<tcp::endpoint>> resolve(std::string_view host_port) const override {
    const auto port = static_cast<std::uint16_t>(
        std::stoul(std::string(host_port.substr(host_port.rfind(':') + 1))));
    co_return tcp::endpoint(make_address("127.0.0.1"), port);
  }
};

// Returns a connection only once the server has sent something (or closed): it stands for a
// server whose greeting arrived before the connect completed, the one case in which the
// server-side check, which never waits, can see a greeting.
class GreetedConnector final : public shared::ServerWorkloadConnecting {
 public:
  asio::awaitable<core::Result<std::unique_ptr<shared::ServerWorkloadConnection>>>
  try_connect_to_server(std::string address, shared::ConnectionTimeout timeout) const override {
    auto connection =
        co_await shared::ServerWorkloadConnector().try_connect_to_server(address, timeout);
    if (connection) {
      boost::system::error_code ec;
      co_await (*connection)
          ->stream.async_wait_transport_readable(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return connection;
  }
};

// A directive that asks for no decryption and carries no error.
directive::AgentProxyDirective passthrough_directive() {
  directive::AgentProxyDirective d;
  d.version = "1";
  d.id = "policy-db";
  d.server_workload.id = "sw-db";
  return d;
}

// Whose first bytes the passthrough gets to see. Identification never waits, so which side it
// sees depends on what has arrived when it looks; the listener makes that moment definite.
enum class FirstBytes {
  // The run starts once the client's first bytes are there (a client that speaks first).
  FromTheClient,
  // The run starts at once, and the server's connection is handed over once its greeting is
  // there (a server that speaks first).
  FromTheServer,
  // The run starts at once; the test sends late.
  Late,
};

// Accepts on 127.0.0.1 and passes each connection through to `server_port`.
class PassthroughListener {
 public:
  PassthroughListener(int server_port, FirstBytes first_bytes)
      : acceptor_(asio::make_strand(kestro::testing::test_runtime().executor()),
                  tcp::endpoint(make_address("127.0.0.1"), 0)),
        server_port_(static_cast<std::uint16_t>(server_port)),
        wait_for_client_(first_bytes == FirstBytes::FromTheClient),
        connector_(first_bytes == FirstBytes::FromTheServer
                       ? std::shared_ptr<const shared::ServerWorkloadConnecting>(
                             std::make_shared<GreetedConnector>())
                       : std::make_shared<shared::ServerWorkloadConnector>()) {
    loop_ = asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::use_future);
  }
  ~PassthroughListener() {
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    loop_.wait();
  }

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  // The events once `count` are queued (waiting up to 20 s for the runs to end).
  std::vector<nlohmann::json> events(std::size_t count) const {
    std::vector<std::string> texts;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      texts = kestro::testing::run(queued_texts(*queue_));
      if (texts.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    std::vector<nlohmann::json> out;
    for (const auto& text : texts) out.push_back(nlohmann::json::parse(text));
    return out;
  }

  // The identified protocol of every event of `count`, "-" where there is none.
  std::vector<std::string> protocols(std::size_t count) const {
    std::vector<std::string> out;
    for (const auto& event : events(count)) {
      out.push_back(event["meta"].value("eventType", "") + " " +
                    event["meta"].value("identifiedProtocol", "-"));
    }
    return out;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket(asio::make_strand(kestro::testing::test_runtime().executor()));
      boost::system::error_code ec;
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto executor = socket.get_executor();
      const auto peer = socket.remote_endpoint();
      if (wait_for_client_) {
        co_await socket.async_wait(tcp::socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      PassthroughEnvironment environment;
      environment.event_queue = queue_;
      asio::co_spawn(executor,
                     run_tcp_passthrough(
                         passthrough_directive(), TunnelTarget{"127.0.0.1", peer, server_port_},
                         std::make_shared<LoopbackLookup>(), shared::ProxyStream(std::move(socket)),
                         connector_, 1, std::move(environment)),
                     asio::detached);
    }
  }

  tcp::acceptor acceptor_;
  std::uint16_t server_port_;
  bool wait_for_client_;
  std::shared_ptr<const shared::ServerWorkloadConnecting> connector_;
  std::shared_ptr<event_sending::EventQueue> queue_ = std::make_shared<event_sending::EventQueue>();
  std::future<void> loop_;
};

TEST(PassthroughPeers, RedisCliAgainstRedisServer) {
  using kestro::testing::peers::RedisServer;
  if (auto reason = RedisServer::unavailable_reason()) GTEST_SKIP() << *reason;
  auto server = RedisServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().failure_line();
  PassthroughListener listener((*server)->port(), FirstBytes::FromTheClient);
  const std::string cli = RedisServer::kClient;
  auto set = run_program({cli, "-h", "127.0.0.1", "-p", listener.port(), "SET", "k", "v 1"});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->out, "OK\n") << set->err;
  auto get = run_program({cli, "-h", "127.0.0.1", "-p", listener.port(), "GET", "k"});
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->out, "v 1\n") << get->err;
  EXPECT_EQ(listener.protocols(4), (std::vector<std::string>{"tcp.open redis", "tcp.close redis",
                                                             "tcp.open redis", "tcp.close redis"}));
}

TEST(PassthroughPeers, PsqlAgainstPostgresWithAndWithoutTheSslRequest) {
  using kestro::testing::peers::PostgresCluster;
  if (auto reason = PostgresCluster::unavailable_reason()) GTEST_SKIP() << *reason;
  auto cluster = PostgresCluster::start();
  ASSERT_TRUE(cluster.has_value()) << cluster.error().failure_line();
  PassthroughListener listener((*cluster)->port(), FirstBytes::FromTheClient);
  for (const std::string mode : {"prefer", "disable"}) {
    SCOPED_TRACE(mode);
    auto run = run_program({PostgresCluster::kClient, "-h", "127.0.0.1", "-p", listener.port(),
                            "-U", (*cluster)->user(), "-d", "postgres", "-Atc", "select 6 * 7"},
                           {.environment = {"PGSSLMODE=" + mode}});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->out, "42\n") << run->err;
  }
  EXPECT_EQ(listener.protocols(4),
            (std::vector<std::string>{"tcp.open postgres", "tcp.close postgres",
                                      "tcp.open postgres", "tcp.close postgres"}));
}

TEST(PassthroughPeers, CurlAgainstAnHttpServer) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "no /usr/bin/curl (curl)";
  kestro::testing::TestHttpServer server;
  server.on("/hello", kestro::testing::ScriptedReply::text(200, "through"));
  PassthroughListener listener(server.port(), FirstBytes::FromTheClient);
  auto run =
      run_program({"/usr/bin/curl", "-sS", "http://127.0.0.1:" + listener.port() + "/hello"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "through") << run->err;
  EXPECT_EQ(listener.protocols(2), (std::vector<std::string>{"tcp.open http", "tcp.close http"}));
}

TEST(PassthroughPeers, AMariadbGreetingIsIdentifiedFromTheServerSide) {
  using kestro::testing::peers::MariadbServer;
  if (auto reason = MariadbServer::unavailable_reason()) GTEST_SKIP() << *reason;
  auto server = MariadbServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().failure_line();
  PassthroughListener listener((*server)->port(), FirstBytes::FromTheServer);
  auto run = run_program({MariadbServer::kClient, "-h", "127.0.0.1", "-P", listener.port(), "-u",
                          (*server)->user(), "-N", "-e", "select 6 * 7"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "42\n") << run->err;
  EXPECT_EQ(listener.protocols(2), (std::vector<std::string>{"tcp.open mysql", "tcp.close mysql"}));
}

TEST(PassthroughPeers, AClientWhoseFirstBytesComeLateIsNotIdentifiedAndLosesNothing) {
  kestro::testing::TestHttpServer server;
  server.on("/late", kestro::testing::ScriptedReply::text(200, "in time"));
  PassthroughListener listener(server.port(), FirstBytes::Late);
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(make_address("127.0.0.1"),
                               static_cast<std::uint16_t>(std::stoul(listener.port()))));
  // The run has looked, seen nothing and connected to the server workload.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.connections_accepted() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server.connections_accepted(), 1u);
  asio::write(
      client,
      asio::buffer(std::string("GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string answer;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(answer), ec);
  EXPECT_NE(answer.find("in time"), std::string::npos) << answer;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/late");
  client.close();
  EXPECT_EQ(listener.protocols(2), (std::vector<std::string>{"tcp.open -", "tcp.close -"}));
}

}  // namespace
}  // namespace kestro::proxy::protocols::tcp_passthrough
