#include "kestro/proxy/protocols/shared/server_workload_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "kestro/proxy/protocols/shared/server_workload_connection_mocks.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

namespace ip = boost::asio::ip;

static_assert(!std::is_abstract_v<MockServerWorkloadConnecting>,
              "the double overrides every operation");

ip::tcp::endpoint endpoint(std::string_view address, std::uint16_t port) {
  return {ip::make_address(address), port};
}

struct SelfCase {
  std::string_view address;
  std::uint16_t port;
  bool to_self;
};

class ConnectionToSelfBeforeStartUp : public ::testing::TestWithParam<SelfCase> {};

// While no ports are recorded the default map {"http": 8000, "all_traffic": 38080} applies.
TEST_P(ConnectionToSelfBeforeStartUp, AgainstTheDefaultMap) {
  const auto& c = GetParam();
  const ListenerPortCell unset;
  EXPECT_EQ(is_connection_to_self(endpoint(c.address, c.port), listener_port_map(unset)), c.to_self)
      << c.address << " port " << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionToSelfBeforeStartUp,
    ::testing::Values(SelfCase{"127.0.0.1", 38080, true}, SelfCase{"127.0.0.1", 8000, true},
                      SelfCase{"127.255.0.9", 8000, true}, SelfCase{"::1", 8000, true},
                      SelfCase{"::1", 38080, true},
                      // IPv4-mapped loopback reaches the same listeners.
                      SelfCase{"::ffff:127.0.0.1", 8000, true},
                      SelfCase{"::ffff:127.1.2.3", 38080, true}, SelfCase{"10.0.0.1", 8000, false},
                      SelfCase{"127.0.0.1", 8001, false}, SelfCase{"128.0.0.1", 8000, false},
                      SelfCase{"0.0.0.0", 8000, false}, SelfCase{"::2", 8000, false},
                      SelfCase{"::ffff:10.0.0.1", 8000, false},
                      SelfCase{"::ffff:128.0.0.1", 8000, false},
                      // IPv4-compatible (not mapped) ::127.0.0.1 is no loopback address.
                      SelfCase{"::127.0.0.1", 8000, false}, SelfCase{"::", 8000, false},
                      SelfCase{"fe80::1", 8000, false}));

TEST(ConnectionToSelf, FollowsTheRecordedPorts) {
  ListenerPortCell cell;
  set_listener_ports(9090, cell);
  const auto& ports = listener_port_map(cell);
  EXPECT_TRUE(is_connection_to_self(endpoint("127.0.0.1", 9090), ports));
  EXPECT_TRUE(is_connection_to_self(endpoint("::ffff:127.0.0.1", 9090), ports));
  EXPECT_TRUE(is_connection_to_self(endpoint("::1", 38080), ports));
  // 8000 is no longer a listener port.
  EXPECT_FALSE(is_connection_to_self(endpoint("127.0.0.1", 8000), ports));
  EXPECT_FALSE(is_connection_to_self(endpoint("10.0.0.1", 9090), ports));
}

TEST(ConnectionToSelfDeathTest, ProcessWidePortsOnceRecorded) {
  // A child process, so that the rest of this binary keeps the process-wide ports unset.
  EXPECT_EXIT(
      {
        const bool before = is_connection_to_self(endpoint("127.0.0.1", 8000)) &&
                            !is_connection_to_self(endpoint("127.0.0.1", 9000));
        set_listener_ports(9000);
        const bool after = !is_connection_to_self(endpoint("127.0.0.1", 8000)) &&
                           is_connection_to_self(endpoint("::ffff:127.0.0.1", 9000));
        std::exit(before && after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A loopback listener that never accepts. Its own io_context keeps it apart from the runtime.
class Listener {
 public:
  explicit Listener(int backlog = ip::tcp::acceptor::max_listen_connections)
      : acceptor_(io_, ip::tcp::v4()) {
    acceptor_.bind({ip::address_v4::loopback(), 0});
    acceptor_.listen(backlog);
  }
  ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(endpoint().port()); }

 private:
  boost::asio::io_context io_;
  ip::tcp::acceptor acceptor_;
};

// A port on which nothing listens: bound, then closed again.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io, {ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// What a test looks at of an attempt; a socket cannot leave the runtime's future.
struct Outcome {
  std::optional<std::string> error;
  bool open = false;
  ip::tcp::endpoint peer_address;
};

boost::asio::awaitable<Outcome> attempt(std::string address, std::uint64_t secs) {
  auto connection =
      co_await ServerWorkloadConnector{}.try_connect_to_server(std::move(address), {secs});
  if (!connection) co_return Outcome{connection.error().message()};
  co_return Outcome{std::nullopt, connection->stream.is_open(), connection->peer_address};
}

Outcome connect(std::string address, std::uint64_t secs) {
  return testing::run(attempt(std::move(address), secs));
}

TEST(ServerWorkloadConnector, ConnectsToALiteralAddressAndReportsThePeer) {
  const Listener listener;
  for (const std::uint64_t secs : {std::uint64_t{15}, std::numeric_limits<std::uint64_t>::max()}) {
    const auto connection = connect(listener.address(), secs);
    ASSERT_EQ(connection.error, std::nullopt) << secs;
    EXPECT_TRUE(connection.open);
    EXPECT_EQ(connection.peer_address, listener.endpoint());
  }
}

TEST(ServerWorkloadConnector, ResolvesAHostName) {
  const Listener listener;
  // localhost may resolve to ::1 first, where nothing listens; the next address is tried.
  const auto connection = connect("localhost:" + std::to_string(listener.endpoint().port()), 15);
  ASSERT_EQ(connection.error, std::nullopt);
  EXPECT_EQ(connection.peer_address, listener.endpoint());
}

TEST(ServerWorkloadConnector, ARefusedConnectionGivesTheSystemsText) {
  const auto connection = connect("127.0.0.1:" + std::to_string(closed_port()), 15);
  EXPECT_EQ(connection.error, "Connection refused");
}

TEST(ServerWorkloadConnector, ZeroSecondsAgainstAServerThatDoesNotAnswer) {
  // With its accept queue full, the listener drops further connection attempts, so the connect
  // is still pending when the (already reached) deadline is checked.
  const Listener listener(0);
  boost::asio::io_context io;
  ip::tcp::socket queued(io);
  queued.connect(listener.endpoint());
  const auto connection = connect(listener.address(), 0);
  EXPECT_EQ(connection.error, "connection timeout");
}

TEST(ServerWorkloadConnector, AnAddressWithoutAPortIsRefused) {
  const auto connection = connect("no-port", 15);
  EXPECT_EQ(connection.error, "invalid socket address");
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
