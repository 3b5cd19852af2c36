#include "kestro/proxy/protocols/http/worker_pools.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/protocols/http/connection_values.hpp"
#include "kestro/testing/controlplane/mock_control_plane_client.hpp"

namespace kestro::proxy::protocols::http {
namespace {

// Fills every field a request can leave behind.
void fill_as_a_request_would(shared::BaseContext& context) {
  static cache::ConnectionDirectiveKey key;
  static struct : shared::ClientWatch {
    void watch() override {}
    void unwatch() override {}
  } watch;
  directive::AgentProxyDirective directive;
  directive.id = "policy-of-the-first-request";
  context.directive = std::move(directive);
  context.connection_id = "connection-of-the-first-request-0123456789";
  context.server_workload_host = "first-request-host.example.test";
  context.directive_request.emplace(boost::asio::ip::tcp::endpoint({}, 1), "first.test", 443, "TCP",
                                    8080);
  context.control_plane_client =
      std::make_shared<kestro::testing::controlplane::MockControlPlaneClient>();
  context.client_socket_addr.emplace(boost::asio::ip::make_address("192.0.2.1"), 4000);
  context.server_workload_addr.emplace(boost::asio::ip::make_address("192.0.2.2"), 443);
  context.proxy_port = 8080;
  context.connection_timeout.secs = 99;
  context.application_protocol = shared::ApplicationProtocol::HTTP;
  context.push_injection_result(shared::kInjectionFailed);
  context.set_error("the first request's error", directive::EventSeverity::kError);
  context.set_response_error("the first request's response error",
                             directive::EventSeverity::kWarning);
  context.event_result = controlplane::EventResult::Modified;
  context.event.emplace();
  context.http_version = "HTTP/1.1";
  context.http_method = "DELETE";
  context.request_headers.emplace_back("authorization", "[REDACTED]");
  context.request_headers.emplace_back("x-first-request", "a value longer than a short string");
  context.request_timestamp = "2024-05-01T12:34:56.789Z";
  context.request_uri = boost::urls::url("http://first.test/a/long/path/of/the/first/request");
  context.target.of("http://first.test/target");
  context.collected_http_data = std::make_shared<std::vector<types::CollectedHttpData>>(1);
  context.assessments = std::make_shared<const assessment::Assessments>();
  context.directive_key = &key;
  context.client_watch = &watch;
  context.response_produced = true;
  context.explicit_steering_counted = true;
  context.destination_lookup_time = std::chrono::seconds(1);
  context.steering_mode = shared::SteeringMode::Transparent;
}

// A context that comes back to a request must hold nothing of the request before it: a stale
// directive, error or header list would reach the next request's access event.
void expect_new(const shared::BaseContext& context) {
  const shared::BaseContext fresh;
  EXPECT_EQ(context.directive, std::nullopt);
  EXPECT_EQ(context.connection_id, "");
  EXPECT_EQ(context.server_workload_host, std::nullopt);
  EXPECT_EQ(context.directive_request, std::nullopt);
  EXPECT_EQ(context.control_plane_client, nullptr);
  EXPECT_EQ(context.client_socket_addr, std::nullopt);
  EXPECT_EQ(context.server_workload_addr, std::nullopt);
  EXPECT_EQ(context.proxy_port, 0);
  EXPECT_EQ(context.connection_timeout, fresh.connection_timeout);
  EXPECT_EQ(context.application_protocol, std::nullopt);
  EXPECT_TRUE(context.credential_injection_results.empty());
  EXPECT_EQ(context.error_message, std::nullopt);
  EXPECT_EQ(context.response_error_message, std::nullopt);
  EXPECT_EQ(context.event_result, controlplane::EventResult::Passthrough);
  EXPECT_EQ(context.event_severity, directive::EventSeverity::kInfo);
  EXPECT_FALSE(context.event.has_value());
  EXPECT_EQ(context.http_version, "");
  EXPECT_EQ(context.http_method, "");
  EXPECT_TRUE(context.request_headers.empty());
  EXPECT_EQ(context.request_timestamp, "");
  EXPECT_EQ(context.request_uri.buffer(), fresh.request_uri.buffer());
  EXPECT_FALSE(context.target.last().has_value());
  EXPECT_EQ(context.collected_http_data, nullptr);
  EXPECT_EQ(context.assessments, nullptr);
  EXPECT_EQ(context.directive_key, nullptr);
  EXPECT_EQ(context.client_watch, nullptr);
  EXPECT_FALSE(context.response_produced);
  EXPECT_FALSE(context.explicit_steering_counted);
  EXPECT_EQ(context.destination_lookup_time, std::nullopt);
  EXPECT_EQ(context.steering_mode, shared::SteeringMode::Explicit);
}

TEST(RequestContexts, AContextGivenBackComesBackHoldingNothingOfItsRequest) {
  // Given back on the thread that took it, and on another one (a request task dropped elsewhere):
  // either way the thread that takes it next gets a new context's values.
  for (const bool dropped_elsewhere : {false, true}) {
    SCOPED_TRACE(dropped_elsewhere ? "dropped on another thread" : "dropped on its own thread");
    auto first = detail::take_request_context();
    fill_as_a_request_would(*first);
    const shared::BaseContext* const address = first.get();
    const shared::BaseContext* next = nullptr;
    const auto drop_and_take = [&] {
      first.reset();
      auto second = detail::take_request_context();
      next = second.get();
      expect_new(*second);
    };
    if (dropped_elsewhere) {
      std::thread(drop_and_take).join();
    } else {
      drop_and_take();
    }
    // The same object, or the test would prove nothing about reuse.
    EXPECT_EQ(next, address);
  }
}

// A request's record reads its connection's values where the connection keeps them: nothing is
// copied per request, and the control-plane client's shared count, which every connection of the
// process shares, is not written.
TEST(RequestContexts, ARequestReadsItsConnectionsValuesWhereTheyAre) {
  ConnectionServices services;
  services.control_plane_client =
      std::make_shared<kestro::testing::controlplane::MockControlPlaneClient>();
  services.application_protocol = shared::ApplicationProtocol::HTTP;
  auto tunnel = std::make_shared<TunnelValues>();
  tunnel->server_workload_host = "a-tunnel-host-longer-than-a-short-string.example.test";
  tunnel->port = 8443;
  tunnel->directive_request = std::make_shared<directive::DirectiveRequest>(
      boost::asio::ip::tcp::endpoint({}, 1), tunnel->server_workload_host, 8443, "TCP", 8080);
  for (const bool tunnelled : {false, true}) {
    SCOPED_TRACE(tunnelled ? "a tunnel's connection" : "a plain connection");
    ConnectionValues values;
    values.services = &services;
    values.client_socket_addr = {boost::asio::ip::make_address("192.0.2.7"), 40000};
    values.proxy_port = 8080;
    values.connection_id = "0b4a1f9e-7c52-4d8e-9a3f-2e61c0d5b7a8";
    values.steering_mode = shared::SteeringMode::Transparent;
    if (tunnelled) values.tunnel = tunnel;
    const long uses = services.control_plane_client.use_count();

    const auto context = detail::request_context(values);

    EXPECT_EQ(context->connection_id, values.connection_id.view());
    EXPECT_EQ(context->connection_id.view().data(), values.connection_id.view().data());
    ASSERT_TRUE(context->client_socket_addr);
    EXPECT_EQ(&*context->client_socket_addr, &values.client_socket_addr);
    EXPECT_EQ(context->control_plane_client.get(), services.control_plane_client.get());
    EXPECT_EQ(services.control_plane_client.use_count(), uses);
    EXPECT_EQ(context->proxy_port, 8080);
    EXPECT_EQ(context->application_protocol, shared::ApplicationProtocol::HTTP);
    EXPECT_EQ(context->steering_mode, shared::SteeringMode::Transparent);
    if (tunnelled) {
      EXPECT_EQ(context->tunnel_port, 8443);
      ASSERT_TRUE(context->directive_request);
      EXPECT_EQ(&*context->directive_request, tunnel->directive_request.get());
    } else {
      EXPECT_EQ(context->tunnel_port, std::nullopt);
      EXPECT_EQ(context->directive_request, std::nullopt);
    }
  }
}

TEST(RequestContexts, AContextDroppedAsItsThreadEndsIsFreed) {
  // A task destroyed by a thread_local made before the thread's spares drops its context after
  // the spares are gone: it must be freed, not kept in them (the leak check catches a keep).
  std::thread([] {
    thread_local std::optional<RequestContext> held_past_the_spares;
    held_past_the_spares.emplace();
    // Makes the spares, after the holder.
    detail::take_request_context().reset();
    *held_past_the_spares = detail::take_request_context();
    fill_as_a_request_would(**held_past_the_spares);
  }).join();
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
