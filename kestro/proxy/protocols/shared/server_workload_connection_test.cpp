#include "kestro/proxy/protocols/shared/server_workload_connection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kestro::proxy::protocols::shared {
namespace {

namespace ip = boost::asio::ip;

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

}  // namespace
}  // namespace kestro::proxy::protocols::shared
