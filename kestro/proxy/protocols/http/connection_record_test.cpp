// A request refers to its connection's record rather than copying it, and a decrypted tunnel's
// requests run through the chain that its settings select.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/protocols/http/request_chain.hpp"
#include "kestro/proxy/protocols/http/request_service.hpp"
#include "kestro/proxy/protocols/http/worker_pools.hpp"
#include "kestro/testing/controlplane/mock_control_plane_client.hpp"
#include "kestro/testing/proxy/protocols/http/filters/connect_to_server_mocks.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"
#include "kestro/testing/proxy/protocols/shared/client_watch_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

namespace beast_http = boost::beast::http;

// A request of a tunnel to 127.0.0.1:`port` (an address: nothing is looked up).
HttpRequest tunnel_request(std::uint16_t port) {
  HttpRequest request;
  request.head.method(beast_http::verb::get);
  request.head.target("/");
  request.head.version(11);
  request.head.set(beast_http::field::host, "127.0.0.1:" + std::to_string(port));
  return request;
}

boost::asio::awaitable<void> answered(WorkloadMessage& message) {
  message.request.reset();
  message.response.emplace();
  message.response->head.result(204);
  co_return;
}

std::shared_ptr<const TunnelValues> tunnel_to(std::uint16_t port) {
  auto request = std::make_shared<const directive::DirectiveRequest>(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.7"), 40000),
      "127.0.0.1", port, "TCP", 8080);
  auto directive = std::make_shared<const directive::AgentProxyDirective>();
  return std::make_shared<const TunnelValues>(
      TunnelValues{"127.0.0.1", port, std::move(request), std::move(directive)});
}

// The tunnel's directive request is read where the connection keeps it, and the context that
// read it goes back to the spares holding none of it: a later request on the thread, of another
// connection, must not read a tunnel that may be gone by then.
TEST(ConnectionRecord, ATunnelsRequestReadsItsDirectiveRequestInPlaceAndLeavesItBehind) {
  auto sender = std::make_shared<::testing::StrictMock<filters::MockRequestSender>>();
  ConnectionServices services;
  services.control_plane_client = std::make_shared<
      ::testing::NiceMock<kestro::testing::controlplane::MockControlPlaneClient>>();
  ConnectionValues values;
  values.services = &services;
  values.connection_id = "tunnel-connection";
  values.tunnel = tunnel_to(443);
  const directive::DirectiveRequest* seen = nullptr;
  const shared::BaseContext* context_used = nullptr;
  EXPECT_CALL(*sender, send_out_request(::testing::_, ::testing::_))
      .WillOnce([&](WorkloadMessage& message, shared::BaseContext& context) {
        seen = context.directive_request ? &*context.directive_request : nullptr;
        context_used = &context;
        return answered(message);
      });
  // The tunnel's own chain, whose forwarding the test sees.
  FilterChain chain = FilterChainBuilder::from_connection(values).build();
  chain.forwarding = sender.get();
  LastActivity last;
  core::ManualClock clock;
  ConnectionRequestState state;
  state.chain = &chain;
  // Run on this thread, so that the context goes back to this thread's spares.
  std::optional<HttpResponse> response;
  {
    ServedRequest served(tunnel_request(443), values, last, clock, state);
    for (auto work = served.next(); work.valid(); work = served.next()) {
      testing::run(std::move(work));
    }
    response = served.take_response();
  }
  EXPECT_EQ(response->head.result_int(), 204u);
  EXPECT_EQ(seen, values.tunnel->directive_request.get());

  values.tunnel.reset();
  auto next = detail::take_request_context();
  // The same object, or the test would prove nothing about reuse.
  ASSERT_EQ(next.get(), context_used);
  EXPECT_FALSE(next->directive_request);
  EXPECT_EQ(next->directive_request, std::nullopt);
}

// Two decrypted tunnels over the process-wide directive cache share one chain, as two plain
// connections do; a tunnel over a cache of its own has a chain of its own, which reads that cache.
TEST(ConnectionRecord, ATunnelsChainIsTheOneItsSettingsSelect) {
  struct Case {
    const char* name;
    bool process_cache;
  };
  for (const Case& c : {Case{"the process-wide cache", true}, Case{"a cache of its own", false}}) {
    SCOPED_TRACE(c.name);
    ConnectionServices services;
    services.control_plane_client = std::make_shared<
        ::testing::NiceMock<kestro::testing::controlplane::MockControlPlaneClient>>();
    services.application_protocol = shared::ApplicationProtocol::HTTP;
    std::array<ConnectionRequestState, 2> states;
    for (auto& state : states) {
      state.client_watch = shared::testing::no_client_watch();
      // As the tunnel's set-up hands it over.
      services.directive_cache =
          c.process_cache ? cache::directive_cache_from_config() : cache::new_directive_cache(true);
      ConnectionValues values;
      values.services = &services;
      values.connection_id = "tunnel";
      // Port 1 on loopback refuses at once: the answer is the engine's, which is all this needs.
      values.tunnel = tunnel_to(1);
      core::ManualClock clock;
      testing::run(testing_support::serve_request(tunnel_request(1), values, clock, state));
      ASSERT_NE(state.chain, nullptr);
    }
    if (c.process_cache) {
      EXPECT_EQ(states[0].chain, states[1].chain);
      EXPECT_EQ(states[0].own_chain, nullptr);
    } else {
      EXPECT_NE(states[0].chain, states[1].chain);
      EXPECT_EQ(states[0].chain, states[0].own_chain.get());
    }
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
