#include "kestro/proxy/protocols/shared/server_workload_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kestro/proxy/protocols/shared/connect_to_server.hpp"
#include "kestro/proxy/protocols/shared/connection_to_self.hpp"
#include "kestro/proxy/protocols/shared/host_addresses.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/shared/server_workload_connection_mocks.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

namespace ip = boost::asio::ip;
using kestro::testing::LogCapture;

static_assert(!std::is_abstract_v<MockServerWorkloadConnecting>,
              "the double overrides every operation");
// The parser refers to the record's chunk-line guard, and a response's body to the record.
static_assert(!std::is_move_constructible_v<ServerWorkloadConnection>,
              "a connection's record stays where it was made");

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
                      // Unspecified addresses: Linux delivers a connection to them to the host
                      // itself, so on a listener port they are the proxy, as loopback is.
                      SelfCase{"0.0.0.0", 8000, true}, SelfCase{"0.1.2.3", 8000, true},
                      SelfCase{"0.255.255.255", 38080, true}, SelfCase{"::", 8000, true},
                      SelfCase{"::", 38080, true}, SelfCase{"::ffff:0.0.0.0", 8000, true},
                      SelfCase{"::ffff:0.1.2.3", 38080, true},
                      // ... and not on another port.
                      SelfCase{"0.0.0.0", 8001, false}, SelfCase{"::", 8001, false},
                      SelfCase{"::ffff:0.0.0.0", 8001, false}, SelfCase{"1.0.0.0", 8000, false},
                      SelfCase{"::2", 8000, false}, SelfCase{"::ffff:10.0.0.1", 8000, false},
                      SelfCase{"::ffff:128.0.0.1", 8000, false},
                      // IPv4-compatible (not mapped) ::127.0.0.1 is no loopback address, and
                      // ::0.1.2.3 no unspecified one.
                      SelfCase{"::127.0.0.1", 8000, false}, SelfCase{"::0.1.2.3", 8000, false},
                      SelfCase{"fe80::1", 8000, false}));

// A listing that gives a fixed answer and counts how often it is asked.
class FixedListing final : public InterfaceListing {
 public:
  explicit FixedListing(core::Result<std::vector<InterfaceAddress>> answer)
      : answer_(std::move(answer)) {}
  core::Result<std::vector<InterfaceAddress>> interface_addresses() const override {
    ++reads;
    return answer_;
  }
  void answer(core::Result<std::vector<InterfaceAddress>> answer) { answer_ = std::move(answer); }
  mutable int reads = 0;

 private:
  core::Result<std::vector<InterfaceAddress>> answer_;
};

// The host of these tests: loopback, and eth0 with 192.0.2.10, 2001:db8::10 and fe80::10.
std::vector<InterfaceAddress> host_interfaces() {
  return {{"lo", ip::make_address("127.0.0.1")},
          {"lo", ip::make_address("::1")},
          {"eth0", ip::make_address("192.0.2.10")},
          {"eth0", ip::make_address("2001:db8::10")},
          {"eth0", ip::make_address("fe80::10")}};
}

struct BoundCase {
  std::string_view name;
  std::vector<std::string_view> bound;  // "ip port" of each recorded listener
  std::string_view address;
  std::uint16_t port;
  bool to_self;
  bool reads_interfaces;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

ListenerAddresses bound_addresses(const std::vector<std::string_view>& texts) {
  ListenerAddresses out;
  for (const auto text : texts) {
    const auto space = text.find(' ');
    out.push_back(endpoint(text.substr(0, space), static_cast<std::uint16_t>(std::stoul(
                                                      std::string(text.substr(space))))));
  }
  return out;
}

class ConnectionToSelfWithListenerAddresses : public ::testing::TestWithParam<BoundCase> {};

// Against the default map {"http": 8000, "all_traffic": 38080} and the host_interfaces().
TEST_P(ConnectionToSelfWithListenerAddresses, Decides) {
  const auto& c = GetParam();
  const ListenerPortCell ports;
  const FixedListing listing(host_interfaces());
  const HostAddressCache host(listing);
  EXPECT_EQ(is_connection_to_self(endpoint(c.address, c.port), listener_port_map(ports),
                                  bound_addresses(c.bound), host),
            c.to_self);
  EXPECT_EQ(listing.reads, c.reads_interfaces ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionToSelfWithListenerAddresses,
    ::testing::Values(
        BoundCase{"NoListenerRecorded", {}, "192.0.2.10", 8000, false, false},
        BoundCase{"LoopbackListener", {"127.0.0.1 8000"}, "192.0.2.10", 8000, false, false},
        BoundCase{"LoopbackStaysSelf", {"127.0.0.1 8000"}, "127.0.0.1", 8000, true, false},
        BoundCase{
            "UnspecifiedOnALoopbackListener", {"127.0.0.1 8000"}, "0.0.0.0", 8000, true, false},
        BoundCase{"WildcardIpv4", {"0.0.0.0 8000"}, "192.0.2.10", 8000, true, true},
        BoundCase{"WildcardIpv4Mapped", {"0.0.0.0 8000"}, "::ffff:192.0.2.10", 8000, true, true},
        BoundCase{
            "WildcardIpv4LoopbackNeedsNoListing", {"0.0.0.0 8000"}, "127.0.0.1", 8000, true, false},
        BoundCase{"WildcardIpv4NotForIpv6", {"0.0.0.0 8000"}, "2001:db8::10", 8000, false, false},
        BoundCase{"WildcardIpv4OtherHost", {"0.0.0.0 8000"}, "192.0.2.99", 8000, false, true},
        BoundCase{"WildcardIpv4OtherPort", {"0.0.0.0 8000"}, "192.0.2.10", 8001, false, false},
        BoundCase{"WildcardIpv4AllTrafficPortNotWildcard",
                  {"0.0.0.0 8000"},
                  "192.0.2.10",
                  38080,
                  false,
                  false},
        BoundCase{"WildcardIpv6ReachesIpv6", {":: 8000"}, "2001:db8::10", 8000, true, true},
        BoundCase{"WildcardIpv6ReachesIpv4", {":: 8000"}, "192.0.2.10", 8000, true, true},
        BoundCase{"WildcardIpv6LinkLocal", {":: 8000"}, "fe80::10%1", 8000, true, true},
        BoundCase{"WildcardIpv6OtherHost", {":: 8000"}, "2001:db8::11", 8000, false, true},
        // A recorded listener's port is a listener port even outside the map.
        BoundCase{"WildcardOnAnUnmappedPort", {"0.0.0.0 9000"}, "192.0.2.10", 9000, true, true},
        BoundCase{"LoopbackOnAnUnmappedListenerPort",
                  {"192.0.2.10 9000"},
                  "127.0.0.1",
                  9000,
                  true,
                  false},
        BoundCase{"SpecificListenerAddress", {"192.0.2.10 9000"}, "192.0.2.10", 9000, true, false},
        BoundCase{
            "SpecificListenerMapped", {"192.0.2.10 9000"}, "::ffff:192.0.2.10", 9000, true, false},
        BoundCase{
            "SpecificListenerOtherAddress", {"192.0.2.10 9000"}, "192.0.2.11", 9000, false, false},
        BoundCase{"SecondListenerWildcard",
                  {"127.0.0.1 8000", ":: 9000"},
                  "2001:db8::10",
                  9000,
                  true,
                  true},
        BoundCase{"SecondListenerWildcardOtherPort",
                  {"127.0.0.1 8000", ":: 9000"},
                  "2001:db8::10",
                  8000,
                  false,
                  false}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

TEST(HostAddressCache, ReadsOnceWithinItsLifetime) {
  FixedListing listing(host_interfaces());
  const HostAddressCache host(listing, std::chrono::hours(1));
  EXPECT_TRUE(host.contains(ip::make_address("192.0.2.10")));
  listing.answer(std::vector<InterfaceAddress>{{"eth0", ip::make_address("192.0.2.77")}});
  EXPECT_TRUE(host.contains(ip::make_address("2001:db8::10")));
  EXPECT_FALSE(host.contains(ip::make_address("192.0.2.77")));
  EXPECT_EQ(listing.reads, 1);
}

TEST(HostAddressCache, ReadsAgainOnceWhatItReadIsOld) {
  FixedListing listing(host_interfaces());
  const HostAddressCache host(listing, std::chrono::seconds(0));
  EXPECT_TRUE(host.contains(ip::make_address("192.0.2.10")));
  listing.answer(std::vector<InterfaceAddress>{{"eth0", ip::make_address("192.0.2.77")}});
  EXPECT_FALSE(host.contains(ip::make_address("192.0.2.10")));
  EXPECT_TRUE(host.contains(ip::make_address("::ffff:192.0.2.77")));
  EXPECT_EQ(listing.reads, 3);
}

TEST(HostAddressCache, AFailedListingIsNoAddressAndAWarning) {
  const LogCapture logs;
  FixedListing listing(core::fail("no interfaces for you"));
  const HostAddressCache host(listing, std::chrono::hours(1));
  const ListenerPortCell ports;
  EXPECT_FALSE(is_connection_to_self(endpoint("192.0.2.10", 8000), listener_port_map(ports),
                                     bound_addresses({"0.0.0.0 8000"}), host));
  EXPECT_TRUE(is_connection_to_self(endpoint("127.0.0.1", 8000), listener_port_map(ports),
                                    bound_addresses({"0.0.0.0 8000"}), host));
  EXPECT_FALSE(host.contains(ip::make_address("192.0.2.10")));
  EXPECT_EQ(listing.reads, 1);
  EXPECT_EQ(
      logs.records_for("kestro_proxy::protocols::shared::server_workload_connection"),
      (std::vector<testing::CapturedRecord>{
          {core::log::Level::Warn, "kestro_proxy::protocols::shared::server_workload_connection",
           "Unable to list the host's interface addresses; the proxy's wildcard listeners "
           "are not checked for a connection to itself. Error message: no interfaces for "
           "you"}}));
}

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

TEST(ConnectionToSelfDeathTest, ProcessWideWildcardListenerCountsTheHostsOwnAddresses) {
  // The host's first address that is neither loopback nor link-local, when it has one, and an
  // address that is none of the host's.
  std::optional<ip::address> own;
  const auto entries = SystemInterfaceListing{}.interface_addresses();
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  for (const auto& entry : *entries) {
    const auto& a = entry.address;
    if (a.is_loopback() || (a.is_v6() && a.to_v6().is_link_local())) continue;
    own = a;
    break;
  }
  ip::address other = ip::make_address("192.0.2.254");
  for (const std::string_view candidate : {"198.51.100.254", "203.0.113.254"}) {
    const bool taken = std::any_of(entries->begin(), entries->end(),
                                   [&](const auto& entry) { return entry.address == other; });
    if (!taken) break;
    other = ip::make_address(candidate);
  }
  EXPECT_EXIT(
      {
        const std::uint16_t port = 9100;
        bool ok = !is_connection_to_self(endpoint("0.0.0.0", port));
        if (own) ok = ok && !is_connection_to_self({*own, port});
        set_listener_ports(port);
        set_listener_addresses({endpoint("::", port)});
        ok = ok && is_connection_to_self(endpoint("0.0.0.0", port)) &&
             is_connection_to_self(endpoint("127.0.0.1", port)) &&
             !is_connection_to_self({other, port});
        if (own) {
          ok = ok && is_connection_to_self({*own, port}) &&
               !is_connection_to_self({*own, static_cast<std::uint16_t>(port + 1)});
        }
        std::exit(ok ? 0 : 1);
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
  const ServerWorkloadConnection& made = **connection;
  co_return Outcome{std::nullopt, made.stream.is_open(), made.peer_address};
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

TEST(ServerWorkloadConnector, AServerThatDoesNotAnswerIsGivenUpWhenTheTimeRunsOut) {
  const Listener listener(0);
  boost::asio::io_context io;
  ip::tcp::socket queued(io);
  queued.connect(listener.endpoint());
  const auto start = std::chrono::steady_clock::now();
  const auto connection = connect(listener.address(), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(connection.error, "connection timeout");
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(20));
}

// What connect_first_of ended with: the address connected to, or the error's text.
struct FirstOf {
  std::optional<ip::tcp::endpoint> connected;
  std::string error;
};

boost::asio::awaitable<FirstOf> first_of(std::vector<ip::tcp::endpoint> endpoints) {
  const auto executor = co_await boost::asio::this_coro::executor;
  ConnectionDeadline deadline(executor);
  deadline.expires_after(std::chrono::seconds(15));
  WorkerSocket socket(worker_executor(executor));
  ip::tcp::endpoint connected_to;
  const auto ec = co_await connect_first_of(endpoints, deadline, socket, connected_to);
  if (ec) co_return FirstOf{std::nullopt, ec.message()};
  EXPECT_TRUE(socket.is_open());
  // The address that accepted is the one the socket is connected to.
  EXPECT_EQ(socket.remote_endpoint(), connected_to);
  co_return FirstOf{connected_to, ""};
}

TEST(ConnectFirstOf, TriesEachAddressInTurn) {
  const Listener listener;
  const ip::tcp::endpoint refused(ip::address_v4::loopback(), closed_port());
  struct Case {
    std::vector<ip::tcp::endpoint> endpoints;
    std::optional<ip::tcp::endpoint> connected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{listener.endpoint()}, listener.endpoint(), ""},
      {{refused, listener.endpoint()}, listener.endpoint(), ""},
      {{refused, refused}, std::nullopt, "Connection refused"},
      {{}, std::nullopt, boost::system::error_code(boost::asio::error::not_found).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoints.size());
    const auto outcome = testing::run(first_of(c.endpoints));
    EXPECT_EQ(outcome.connected, c.connected);
    EXPECT_EQ(outcome.error, c.error);
  }
}

TEST(ServerWorkloadConnector, AnAddressWithoutAPortIsRefused) {
  const auto connection = connect("no-port", 15);
  EXPECT_EQ(connection.error, "invalid socket address");
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
