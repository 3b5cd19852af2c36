#include "kestro/proxy/protocols/http/request_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "kestro/controlplane/pause_detection.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/proxy/cache/directive_caching.hpp"
#include "kestro/testing/controlplane/mock_control_plane_client.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/connect_mocks.hpp"
#include "kestro/testing/proxy/protocols/http/filters/connect_to_server_mocks.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"
#include "kestro/testing/runtime.hpp"
#include "kestro/types/config.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::protocols::http {
namespace {

namespace beast_http = boost::beast::http;

HttpRequest request(beast_http::verb method, std::string target) {
  HttpRequest made;
  made.head.method(method);
  made.head.target(target);
  made.head.version(11);
  return made;
}

TEST(RequestedHost, FromTheTunnelOrTheTargetsAuthority) {
  ConnectionServices services;
  ConnectionValues plain;
  plain.services = &services;
  ConnectionValues tunnel = plain;
  tunnel.tunnel = std::make_shared<const TunnelValues>(TunnelValues{"tunnelled.test", 443, {}, {}});
  struct Case {
    beast_http::verb method;
    std::string target;
    const ConnectionValues* values;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {beast_http::verb::get, "/path?q=1", &plain, std::nullopt},
      {beast_http::verb::get, "http://user@h.test:81/p", &plain, "h.test"},
      // A host, not authority text: an IPv6 address without brackets, in its standard form.
      {beast_http::verb::get, "http://[2001:db8::1]:81/", &plain, "2001:db8::1"},
      {beast_http::verb::get, "http://[::1]:9443/", &plain, "::1"},
      {beast_http::verb::get, "http://[2001:DB8:0::1]/", &plain, "2001:db8::1"},
      {beast_http::verb::connect, "[::1]:9443", &plain, "::1"},
      {beast_http::verb::connect, "[::ffff:1.2.3.4]:443", &plain, "::ffff:1.2.3.4"},
      {beast_http::verb::connect, "192.0.2.7:443", &plain, "192.0.2.7"},
      {beast_http::verb::connect, "h.test:443", &plain, "h.test"},
      // Percent escapes stay as written: decoded, they would hide a NUL or a '/' in the host.
      {beast_http::verb::connect, "evil%00.h.test:443", &plain, "evil%00.h.test"},
      {beast_http::verb::connect, "10.0.0.1.nip.io:443", &plain, "10.0.0.1.nip.io"},
      {beast_http::verb::get, "http://a%2Fb.test/p", &plain, "a%2Fb.test"},
      // Names compare in lower case; an escape's digits stay as written.
      {beast_http::verb::get, "http://WEB.Internal:8080/", &plain, "web.internal"},
      {beast_http::verb::get, "http://A%2Fb.TEST/p", &plain, "a%2Fb.test"},
      {beast_http::verb::connect, "NX.Test:8443", &plain, "nx.test"},
      // The host the filters send the request to, as they read the target.
      {beast_http::verb::get, "http://10.0.0.1.nip.io:8080/p", &plain, "10.0.0.1.nip.io"},
      {beast_http::verb::get, "http://192.0.2.1:80x/", &plain, std::nullopt},
      {beast_http::verb::get, "//h.test/p", &plain, std::nullopt},
      {beast_http::verb::get, "http://other.test/", &tunnel, "tunnelled.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(requested_host(request(c.method, c.target), *c.values), c.host);
  }
}

// The configuration is process-wide and installed once, so each case runs in a child process
// with a runtime of its own.
void install_proxy_config(std::vector<std::string> env) {
  env.push_back("KESTRO_AGENT_CONTROLLER=https://controller:8443");
  const core::FixedEnvironment environment(std::move(env));
  const std::vector<std::string> args = {"agent-proxy"};
  auto parsed = types::proxy_command().parse(args, environment);
  if (!parsed) std::exit(2);
  auto config = types::proxy_args_from_parse_result(*parsed);
  if (!config || !types::install_agent_proxy_args(*std::move(config))) std::exit(3);
}

// Serves a request without a Host header (answered by the chain itself) while a pause is
// flagged; true when the outcome is what `lambda` expects.
bool pause_behaves(bool lambda) {
  install_proxy_config({lambda ? "KESTRO_AGENT_PROXY_DEPLOYMENT_MODEL=lambda_container"
                               : "KESTRO_AGENT_PROXY_DEPLOYMENT_MODEL=vm",
                        "LAMBDA_WAKE_UP_SECS=1"});
  controlplane::pause_detection_instance().pause_flag() = true;
  testing::LogCapture logs;
  core::Runtime runtime(1);
  auto clock = std::make_shared<core::ManualClock>();
  ConnectionServices services;
  ConnectionValues values;
  values.services = &services;
  values.connection_id = "c";
  LastActivity last;
  auto response = boost::asio::co_spawn(
      runtime.io_context(),
      serve_request(request(beast_http::verb::get, "/"), values, last, *clock),
      boost::asio::use_future);
  bool ok = true;
  if (lambda) {
    // Waits on the clock, flag still set, until a second has passed.
    while (clock->sleepers() == 0) std::this_thread::yield();
    ok &= controlplane::pause_detection_instance().pause_flag().load();
    ok &= logs.contains(core::log::Level::Debug, "kestro_proxy::protocols::http",
                        "Connection to the control plane not currently established or was broken. "
                        "Pausing for 1 seconds to allow the connection to establish.");
    clock->advance(std::chrono::seconds(1));
  }
  ok &= response.get().head.result_int() == 400;
  // Taken only by the pause; another deployment leaves it for whoever looks next.
  ok &= controlplane::pause_detection_instance().pause_flag().load() == !lambda;
  return ok;
}

TEST(RequestServiceDeathTest, ALambdaContainerWaitsOutAPauseAndTakesTheFlag) {
  EXPECT_EXIT(std::exit(pause_behaves(true) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(RequestServiceDeathTest, OtherDeploymentsDoNotWait) {
  EXPECT_EXIT(std::exit(pause_behaves(false) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

boost::asio::awaitable<HttpResponse> answer(HttpResponse response) { co_return response; }
boost::asio::awaitable<void> sent() { co_return; }

TEST(RequestServiceConnect, HandsTheConnectToTheHandlingAndWritesBackExactlyItsAnswer) {
  auto handling = std::make_shared<::testing::StrictMock<MockConnectMethodHandling>>();
  ConnectionServices services;
  services.connect_method_handling = handling;
  const testing::LogCapture logs;
  testing_support::ServedConnection served(core::system_clock(), services);
  const auto client = served.client().local_endpoint();
  EXPECT_CALL(*handling,
              handle_connect_method(::testing::_, ::testing::NotNull(), client,
                                    std::string("db.test"), shared::SteeringMode::Explicit))
      .WillOnce([](HttpRequest request, std::unique_ptr<ConnectionUpgrading> upgrader,
                   boost::asio::ip::tcp::endpoint, std::string, shared::SteeringMode) {
        EXPECT_EQ(request.head.method(), beast_http::verb::connect);
        EXPECT_EQ(request.head.target(), "db.test:5432");
        EXPECT_EQ(request.head["proxy-authorization"], "Basic dTpw");
        // The production upgrade, which starts the tunnel once the answer is written.
        EXPECT_NE(dynamic_cast<ConnectionUpgrader*>(upgrader.get()), nullptr);
        HttpResponse response;
        response.head.result(beast_http::status::proxy_authentication_required);
        response.head.version(11);
        response.head.set("Proxy-Authenticate", "Basic realm=\"handling\"");
        response.body.replace("from the handling");
        return answer(std::move(response));
      });

  served.send(
      "CONNECT db.test:5432 HTTP/1.1\r\nHost: elsewhere.test:1\r\n"
      "Proxy-Authorization: Basic dTpw\r\n\r\n");
  const auto response = served.read_response();

  EXPECT_EQ(response.result_int(), 407);
  EXPECT_EQ(response[beast_http::field::proxy_authenticate], "Basic realm=\"handling\"");
  EXPECT_EQ(response.body(), "from the handling");
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "kestro_proxy::protocols::http",
                            "Received an HTTP CONNECT request. Proxying."));
  // The filter chain never ran.
  for (const auto& record : logs.records_for("kestro_proxy::filter_chain")) {
    EXPECT_FALSE(record.message.starts_with("Processed request in: ")) << record.message;
  }
}

TEST(RequestServiceConnect, PassesTheConnectionsAddressSteeringAndRequestedHost) {
  struct Case {
    std::string_view target;
    shared::SteeringMode steering_mode;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"h.test:443", shared::SteeringMode::Transparent, "h.test"},
      {"[2001:db8::1]:443", shared::SteeringMode::Explicit, "2001:db8::1"},
      // Whether a target lacks its port is the handling's to judge: it still gets the request.
      {"h.test", shared::SteeringMode::Explicit, "h.test"},
      {":443", shared::SteeringMode::Explicit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto handling = std::make_shared<::testing::StrictMock<MockConnectMethodHandling>>();
    ConnectionServices services;
    services.connect_method_handling = handling;
    ConnectionValues values;
    values.services = &services;
    values.client_socket_addr =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("2001:db8::9"), 61000);
    values.connection_id = "c";
    values.steering_mode = c.steering_mode;
    EXPECT_CALL(*handling,
                handle_connect_method(::testing::_, ::testing::NotNull(), values.client_socket_addr,
                                      c.host, c.steering_mode))
        .WillOnce([](auto&&...) {
          HttpResponse response;
          response.head.result(299);
          return answer(std::move(response));
        });
    LastActivity last;
    core::ManualClock clock;
    const auto response = testing::run(serve_request(
        request(beast_http::verb::connect, std::string(c.target)), values, last, clock));
    EXPECT_EQ(response.head.result_int(), 299u);
  }
}

TEST(RequestServiceConnect, OnATunnelAConnectGoesThroughTheChainNotToTheHandling) {
  // Strict, with no expectation: the handling must not be asked.
  auto handling = std::make_shared<::testing::StrictMock<MockConnectMethodHandling>>();
  auto sender = std::make_shared<::testing::StrictMock<filters::MockRequestSender>>();
  ConnectionServices services;
  services.connect_method_handling = handling;
  services.request_sender = sender;
  ConnectionValues values;
  values.services = &services;
  values.connection_id = "c";
  values.tunnel = std::make_shared<const TunnelValues>(TunnelValues{"127.0.0.1", 9, {}, {}});
  EXPECT_CALL(*sender, send_out_request(::testing::_, ::testing::_))
      .WillOnce([](WorkloadMessage& message, shared::BaseContext&) {
        EXPECT_EQ(message.request->head.method(), beast_http::verb::connect);
        message.request.reset();
        message.response.emplace();
        message.response->head.result(299);
        return sent();
      });
  auto connect = request(beast_http::verb::connect, "127.0.0.1:9");
  connect.head.set(beast_http::field::host, "127.0.0.1:9");
  LastActivity last;
  core::ManualClock clock;
  const auto response = testing::run(serve_request(std::move(connect), values, last, clock));
  EXPECT_EQ(response.head.result_int(), 299u);
}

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
    auto first = take_request_context();
    fill_as_a_request_would(*first);
    const shared::BaseContext* const address = first.get();
    const shared::BaseContext* next = nullptr;
    const auto drop_and_take = [&] {
      first.reset();
      auto second = take_request_context();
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

TEST(RequestContexts, AContextDroppedAsItsThreadEndsIsFreed) {
  // A task destroyed by a thread_local made before the thread's spares drops its context after
  // the spares are gone: it must be freed, not kept in them (the leak check catches a keep).
  std::thread([] {
    thread_local std::optional<RequestContext> held_past_the_spares;
    held_past_the_spares.emplace();
    // Makes the spares, after the holder.
    take_request_context().reset();
    *held_past_the_spares = take_request_context();
    fill_as_a_request_would(**held_past_the_spares);
  }).join();
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
