#include "kestro/proxy/proxy_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <type_traits>

#include "kestro/testing/proxy/proxy_server_mocks.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy {
namespace {

namespace asio = boost::asio;

static_assert(!std::is_abstract_v<MockProxyServerPlugin>, "the double overrides every operation");

asio::awaitable<ProcessingResult> processed() { co_return ProcessingResult{}; }

// A connection's use of a plug-in, through the interface only.
asio::awaitable<bool> serve_with(const ProxyServerPlugin& plugin) {
  const std::array<std::uint8_t, 3> from_client{1, 2, 3};
  const std::array<std::uint8_t, 2> from_server{4, 5};
  co_await plugin.on_client_connect();
  const auto connection = co_await plugin.try_get_server_connection();
  co_await plugin.process_data_from_client_workload(from_client);
  co_await plugin.process_data_from_server_workload(from_server);
  co_return connection == ServerConnectionHandle{};
}

TEST(MockProxyServerPlugin, StandsInForThePlugin) {
  using ::testing::ElementsAre;
  MockProxyServerPlugin plugin;
  ::testing::InSequence in_order;
  EXPECT_CALL(plugin, on_client_connect()).WillOnce(processed);
  EXPECT_CALL(plugin, try_get_server_connection())
      .WillOnce(
          []() -> asio::awaitable<ServerConnectionHandle> { co_return ServerConnectionHandle{}; });
  EXPECT_CALL(plugin, process_data_from_client_workload(ElementsAre(1, 2, 3))).WillOnce([](auto) {
    return processed();
  });
  EXPECT_CALL(plugin, process_data_from_server_workload(ElementsAre(4, 5))).WillOnce([](auto) {
    return processed();
  });
  EXPECT_TRUE(kestro::testing::run(serve_with(plugin)));
}

}  // namespace
}  // namespace kestro::proxy
