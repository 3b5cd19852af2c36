#include "kestro/proxy/protocols/http/request_service.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "kestro/controlplane/pause_detection.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/proxy/cache/directive_caching.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/http/request_chain.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/event_sending/event_queue_inspection.hpp"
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
  ConnectionRequestState state;
  auto response = boost::asio::co_spawn(
      runtime.io_context(),
      testing_support::serve_request(request(beast_http::verb::get, "/"), values, *clock, state),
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

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(RequestServiceConnect, ACONNECTIsAnsweredByTheTunnelsHandlingAndItsBytesReachTheTarget) {
  auto& io = testing::test_runtime().io_context();
  tcp::acceptor target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ConnectionServices services;
  services.event_queue = std::make_shared<event_sending::EventQueue>();
  const testing::LogCapture logs;
  testing_support::ServedConnection served(core::system_clock(), services);

  served.send(
      fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: elsewhere.test:1\r\n"
                  "Proxy-Authorization: Basic dTpw\r\n\r\n",
                  target.local_endpoint().port()));
  // Exactly the tunnel's answer: a 2xx answer to CONNECT has no body and no length.
  EXPECT_EQ(served.read_head(), "HTTP/1.1 200 OK\r\n\r\n");
  // The production upgrade started the tunnel: what the client sends next reaches the target,
  // and the CONNECT request itself does not.
  served.send("ping");
  tcp::socket reached(io);
  target.accept(reached);
  std::string got(4, '\0');
  asio::read(reached, asio::buffer(got));
  EXPECT_EQ(got, "ping");
  asio::write(reached, asio::buffer(std::string_view("pong")));
  std::string back(4, '\0');
  asio::read(served.client(), asio::buffer(back));
  EXPECT_EQ(back, "pong");

  EXPECT_TRUE(logs.contains(core::log::Level::Info, "kestro_proxy::protocols::http",
                            "Received an HTTP CONNECT request. Proxying."));
  // The filter chain never ran.
  for (const auto& record : logs.records_for("kestro_proxy::filter_chain")) {
    EXPECT_FALSE(record.message.starts_with("Processed request in: ")) << record.message;
  }
  reached.close();
  served.client().close();
}

asio::awaitable<HttpResponse> answer(HttpResponse response) { co_return response; }

TEST(RequestServiceConnect, APlainConnectionsConnectGoesToItsHandlingWhoseAnswerIsWrittenBack) {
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
                   tcp::endpoint, std::string, shared::SteeringMode) {
        EXPECT_EQ(request.head.method(), beast_http::verb::connect);
        EXPECT_EQ(request.head.target(), "db.test:5432");
        EXPECT_EQ(request.head["proxy-authorization"], "Basic dTpw");
        // The production upgrade, made of the connection's services.
        EXPECT_NE(dynamic_cast<ConnectionUpgrader*>(upgrader.get()), nullptr);
        HttpResponse response;
        response.head.result(beast_http::status::proxy_authentication_required);
        response.head.version(11);
        response.head.set(beast_http::field::proxy_authenticate, "Basic realm=\"handling\"");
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
  for (const auto& record : logs.records_for("kestro_proxy::filter_chain")) {
    EXPECT_FALSE(record.message.starts_with("Processed request in: ")) << record.message;
  }
  served.client().close();
  served.wait_done();
}

TEST(RequestServiceConnect, PassesTheConnectionsAddressAndRequestedHostToTheTunnel) {
  struct Case {
    std::string_view target;
    shared::SteeringMode steering_mode;
    // None: the target lacks a host or a port, and there is no tunnel.
    std::optional<std::string> tunnel_target;
  };
  const std::vector<Case> cases = {
      {"h.test:443", shared::SteeringMode::Transparent,
       R"("sourceIP":"2001:db8::9","sourcePort":61000,"targetHost":"h.test","targetPort":443)"},
      {"[2001:db8::1]:443", shared::SteeringMode::Explicit,
       R"("sourceIP":"2001:db8::9","sourcePort":61000,"targetHost":"2001:db8::1",)"
       R"("targetPort":443)"},
      {"h.test", shared::SteeringMode::Explicit, std::nullopt},
      {":443", shared::SteeringMode::Explicit, std::nullopt},
  };
  auto& io = testing::test_runtime().io_context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ConnectionServices services;
    services.event_queue = std::make_shared<event_sending::EventQueue>();
    ConnectionValues values;
    values.services = &services;
    values.client_socket_addr = tcp::endpoint(asio::ip::make_address("2001:db8::9"), 61000);
    values.connection_id = "c";
    values.steering_mode = c.steering_mode;
    const testing::LogCapture logs;
    core::ManualClock clock;
    ConnectionRequestState state;
    auto response = testing::run(testing_support::serve_request(
        request(beast_http::verb::connect, std::string(c.target)), values, clock, state));
    if (!c.tunnel_target) {
      EXPECT_EQ(response.head.result_int(), 400u);
      EXPECT_EQ(response.takeover, nullptr);
      continue;
    }
    EXPECT_EQ(response.head.result_int(), 200u);
    ASSERT_NE(response.takeover, nullptr);
    // The tunnel asks for its directive with what the connection handed over, then finds itself
    // stopped and lets the connection go.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    auto stop = std::make_shared<shared::TunnelStop>();
    stop->request();
    response.takeover->take_over(shared::ProxyStream(std::move(accepted)), stop);
    char byte;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    bool asked = false;
    for (const auto& record : logs.records_for("kestro_proxy::protocols::http::connect")) {
      asked |= record.message.starts_with("Directive request: ") &&
               record.message.find(*c.tunnel_target) != std::string::npos;
    }
    EXPECT_TRUE(asked) << ::testing::PrintToString(
        logs.records_for("kestro_proxy::protocols::http::connect"));
  }
}

TEST(RequestServiceConnect, OnATunnelAConnectIsRefusedNeitherForwardedNorHandedToTheHandling) {
  auto sender = std::make_shared<::testing::StrictMock<filters::MockRequestSender>>();
  // Strict, with no expectation: the handling must not be asked.
  auto handling = std::make_shared<::testing::StrictMock<MockConnectMethodHandling>>();
  const auto queue = std::make_shared<event_sending::EventQueue>();
  ConnectionServices services;
  services.event_queue = queue;
  services.connect_method_handling = handling;
  ConnectionValues values;
  values.services = &services;
  values.connection_id = "c";
  values.tunnel = std::make_shared<const TunnelValues>(TunnelValues{"127.0.0.1", 9, {}, {}});
  EXPECT_CALL(*sender, send_out_request(::testing::_, ::testing::_)).Times(0);
  // The tunnel's own chain, whose forwarding the test sees.
  FilterChain chain = FilterChainBuilder::from_connection(values).build();
  chain.forwarding = sender.get();
  ConnectionRequestState state;
  state.chain = &chain;
  auto connect = request(beast_http::verb::connect, "127.0.0.1:9");
  connect.head.set(beast_http::field::host, "127.0.0.1:9");
  const testing::LogCapture logs;
  core::ManualClock clock;
  const auto response =
      testing::run(testing_support::serve_request(std::move(connect), values, clock, state));
  EXPECT_EQ(response.head.result_int(), 400u);
  EXPECT_EQ(response.takeover, nullptr);
  // The serving answers it and ends the connection.
  EXPECT_EQ(state.refusal, "CONNECT is not served inside a decrypted tunnel");
  const auto events = testing::run(queued_texts(*queue));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("reason":"CONNECT is not served inside a decrypted tunnel")"),
            std::string::npos)
      << events[0];
  EXPECT_FALSE(logs.contains(core::log::Level::Info, "kestro_proxy::protocols::http",
                             "Received an HTTP CONNECT request. Proxying."));
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
