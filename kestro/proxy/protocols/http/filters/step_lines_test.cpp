// Every step's fixed DEBUG lines ("<Filter> filter start.", "<Filter> filter end."), each step
// taken along a path that reaches its end. The other tests of the steps assert what the steps do.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/lib.hpp"
#include "kestro/proxy/protocols/http/filters/body_injector.hpp"
#include "kestro/proxy/protocols/http/filters/context_setter.hpp"
#include "kestro/proxy/protocols/http/filters/credential_injection_metrics_handler.hpp"
#include "kestro/proxy/protocols/http/filters/cusp_function_executor.hpp"
#include "kestro/proxy/protocols/http/filters/destination_setter.hpp"
#include "kestro/proxy/protocols/http/filters/directive_fetcher.hpp"
#include "kestro/proxy/protocols/http/filters/error_builder_for_error_response.hpp"
#include "kestro/proxy/protocols/http/filters/event_sender.hpp"
#include "kestro/proxy/protocols/http/filters/explicit_steering_metrics_handler.hpp"
#include "kestro/proxy/protocols/http/filters/headers_injector.hpp"
#include "kestro/proxy/protocols/http/filters/http_data_collector.hpp"
#include "kestro/proxy/protocols/http/filters/http_reset_message_state.hpp"
#include "kestro/proxy/protocols/http/filters/loop_blocker.hpp"
#include "kestro/proxy/protocols/http/filters/query_parameters_injector.hpp"
#include "kestro/proxy/protocols/http/filters/signatory.hpp"
#include "kestro/proxy/protocols/http/filters/unregistered_agent_delay.hpp"
#include "kestro/proxy/protocols/shared/event_ready_texts.hpp"
#include "kestro/proxy/protocols/snowflake/filters/error_builder_for_auth_error_response.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/injector_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

// Says at once that the agent may have to wait, then waits for nothing: the step takes its
// waiting path.
class WaitingHandling final : public UnregisteredAgentHandling {
 public:
  boost::asio::awaitable<void> delay_if_unregistered() override { co_return; }
};

// The step's fixed lines among `records`, in order.
std::vector<std::string> step_lines(const std::vector<kestro::testing::CapturedRecord>& records) {
  std::vector<std::string> lines;
  for (const auto& record : records) {
    if (record.level != core::log::Level::Debug) continue;
    if (record.message.ends_with(" filter start.") || record.message.ends_with(" filter end.")) {
      lines.push_back(record.message);
    }
  }
  return lines;
}

std::vector<std::string> start_and_end(const std::string& name) {
  return {name + " filter start.", name + " filter end."};
}

class StepLines : public testing::InjectorTest {
 protected:
  // A request for api.example.com from 10.0.0.5:50000 whose directive, when it has one, injects a
  // header, a query parameter and a body member.
  shared::BaseContext injecting_context() {
    return context_for(testing::http_inject(
        {{"headers", testing::json::array({{{"X-Key", "$K"}, {"action", "replace"}}})},
         {"queryParameters", testing::json::array({{{"key", "$K"}, {"action", "replace"}}})},
         {"body", testing::json::array(
                      {{{"path", "password"}, {"value", "$K"}, {"action", "replace"}}})}}));
  }
};

TEST_F(StepLines, EveryStepLogsItsStartAndItsEnd) {
  answer_credentials({{"K", "v"}});
  fake_.answer("GetPolicy", resolvers::testing::policy_answer(
                                resolvers::testing::directive_for("api.example.com"), "90"));

  ListenerPortCell listeners;
  listeners.set(make_listener_port_map(18000));
  const auto metrics = controlplane::ProxyMetrics::make();
  auto cache = cache::make_directive_cache_handle(std::make_unique<cache::DirectiveCache>(clock_));

  UnregisterAgentDelay delay(std::make_unique<WaitingHandling>());
  DirectiveFetcher fetcher(cache,
                           resolvers::DirectiveResolverServices{gathering_.gathering(), clock_});
  ExplicitSteeringMetricsHandler steering(metrics);
  LoopBlocker loop_blocker(standard_dns_forward_lookup(), listeners);
  CuspFunctionExecutor cusp(cache_, credential_services());
  HeadersInjector headers(cache_, credential_services());
  QueryParametersInjector query(cache_, credential_services());
  BodyInjector body(cache_, credential_services());
  Signatory signatory(cache_, clock_, credential_services());
  CredentialInjectionMetrics injection_metrics(metrics);
  EventSender events(std::make_shared<event_sending::EventQueue>());
  // The connection's event texts, which the serving lends each request's context.
  shared::EventReadyTexts ready;

  struct Row {
    std::string name;
    Filter* step;
    // Makes the context and the message the step meets.
    std::function<void(shared::BaseContext&, WorkloadMessage&)> setup;
    std::vector<std::string> lines;
  };
  const auto request = [](shared::BaseContext&, WorkloadMessage& message) {
    message = testing::message_with(
        testing::make_request(beast_http::verb::get, "/p", {{"Host", "api.example.com"}}));
  };
  const auto injecting = [this](shared::BaseContext& context, WorkloadMessage& message) {
    context = injecting_context();
    message = json_login_post();
  };
  const auto response = [](shared::BaseContext&, WorkloadMessage& message) {
    message.response.emplace();
    message.response->head.result(500);
  };
  const std::vector<Row> rows = {
      {"HttpResetMessageState", &HttpResetMessageState::shared_instance(), request,
       start_and_end("HttpResetMessageState")},
      {"ContextSetter", &ContextSetter::shared_instance(), request, start_and_end("ContextSetter")},
      {"UnregisterAgentDelay", &delay, request, start_and_end("UnregisterAgentDelay")},
      {"DirectiveFetcher", &fetcher,
       [this](shared::BaseContext& context, WorkloadMessage& message) {
         context.control_plane_client = client_;
         context.client_socket_addr =
             boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.5"), 50000);
         context.proxy_port = 8000;
         context.request_headers = {{"host", "api.example.com"}};
         message = testing::message_with(
             testing::make_request(beast_http::verb::get, "/", {{"Host", "api.example.com"}}));
       },
       start_and_end("DirectiveFetcher")},
      {"DestinationSetter", &DestinationSetter::shared_instance(), request,
       start_and_end("DestinationSetter")},
      {"ExplicitSteeringMetricsHandler", &steering, request,
       start_and_end("ExplicitSteeringMetricsHandler")},
      // Its end line marks a refused loop.
      {"LoopBlocker", &loop_blocker,
       [](shared::BaseContext&, WorkloadMessage& message) {
         message = testing::message_with(testing::make_request(
             beast_http::verb::get, "http://127.0.0.1:18000/", {{"Host", "127.0.0.1:18000"}}));
       },
       start_and_end("LoopBlocker")},
      {"HttpDataCollector", &HttpDataCollector::shared_instance(),
       [](shared::BaseContext& context, WorkloadMessage& message) {
         directive::AgentProxyDirective directive;
         directive.server_workload.collect = std::vector<directive::CollectRequest>{};
         context.set_directive(std::move(directive));
         message = testing::message_with(
             testing::make_request(beast_http::verb::get, "/", {{"Host", "api.example.com"}}));
       },
       start_and_end("HttpDataCollector")},
      // A directive without functions; the end line follows functions that ran, which its own
      // tests run against a function endpoint.
      {"CuspFunctionExecutor", &cusp, injecting, {"CuspFunctionExecutor filter start."}},
      {"HeadersInjector", &headers, injecting, start_and_end("HeadersInjector")},
      {"QueryParametersInjector", &query, injecting, start_and_end("QueryParametersInjector")},
      {"BodyInjector", &body, injecting, start_and_end("BodyInjector")},
      // It has no end line of its own.
      {"Signatory", &signatory, injecting, {"Signatory filter start."}},
      {"CredentialInjectionMetrics", &injection_metrics,
       [](shared::BaseContext& context, WorkloadMessage&) {
         context.push_injection_result(shared::kInjectionSucceeded);
       },
       start_and_end("CredentialInjectionMetrics")},
      // Written and queued in one step, which keeps the lines of both halves.
      {"EventSender",
       &events,
       [&ready](shared::BaseContext& context, WorkloadMessage& message) {
         context.event_ready_texts = &ready;
         context.client_socket_addr =
             boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.5"), 50000);
         message = testing::message_with(testing::make_request(beast_http::verb::get, "/"));
       },
       {"EventBuilder filter start.", "EventBuilder filter end.", "EventSender filter start.",
        "EventSender filter end."}},
      {"ErrorBuilderForErrorResponse", &ErrorBuilderForErrorResponse::shared_instance(), response,
       start_and_end("ErrorBuilderForErrorResponse")},
      {"ErrorBuilderAuthErrorResponse",
       &snowflake::filters::ErrorBuilderAuthErrorResponse::shared_instance(),
       [](shared::BaseContext& context, WorkloadMessage& message) {
         context.application_protocol = shared::ApplicationProtocol::Snowflake;
         context.request_uri = boost::urls::url("/session/v1/login-request");
         message.response.emplace();
         message.response->head.result(200);
         message.response->body.replace(R"({"success":false,"message":"refused"})");
       },
       start_and_end("ErrorBuilderAuthErrorResponse")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    shared::BaseContext context;
    WorkloadMessage message;
    row.setup(context, message);
    const kestro::testing::LogCapture logs;
    testing::run_filter(*row.step, context, message);
    EXPECT_EQ(step_lines(logs.records()), row.lines);
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
