#include "kestro/proxy/protocols/shared/base_context.hpp"

#include <gtest/gtest.h>

#include "kestro/testing/proxy/protocols/shared/base_context_support.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

using directive::AgentProxyDirective;
using directive::EventSeverity;

AgentProxyDirective directive_with(std::string id, std::optional<std::string> resource_set_id,
                                   std::optional<directive::ErrorMessage> error = std::nullopt) {
  AgentProxyDirective value;
  value.id = std::move(id);
  value.resource_set_id = std::move(resource_set_id);
  value.error = std::move(error);
  return value;
}

TEST(BaseContext, StartsWithTheInitialRequestValues) {
  const BaseContext context;
  EXPECT_EQ(context.connection_timeout.secs, 15u);
  EXPECT_EQ(context.request_uri.buffer(), "/");
  EXPECT_EQ(context.event_result, controlplane::EventResult::Passthrough);
  EXPECT_EQ(context.event_severity, EventSeverity::kInfo);
  EXPECT_FALSE(context.error_message || context.response_error_message || context.event);
  EXPECT_FALSE(context.response_produced);
  EXPECT_EQ(context.steering_mode, SteeringMode::Explicit);
  EXPECT_FALSE(context.directive || context.directive_request || context.application_protocol);
}

TEST(BaseContext, ResetAfterAFailedRequestChainLeavesACleanMessageState) {
  BaseContext context;
  context.set_directive(directive_with("d-1", "rs-1"));
  context.request_headers = {{"authorization", "***REDACTED***"}};
  context.push_injection_result(kInjectionSucceeded);
  context.set_error("Kestro: Unable to parse directive.", EventSeverity::kError);
  context.set_response_error("login failed", EventSeverity::kError);
  context.event_result = controlplane::EventResult::Error;
  context.event = controlplane::AccessEvent{};
  context.response_produced = true;

  context.reset_message_state();

  EXPECT_FALSE(context.error_message);
  EXPECT_FALSE(context.response_error_message);
  EXPECT_EQ(context.event_result, controlplane::EventResult::Passthrough);
  EXPECT_EQ(context.event_severity, EventSeverity::kInfo);
  EXPECT_FALSE(context.event);
  // What the request established stays for the response chain.
  EXPECT_EQ(context.resource_set_id(), "rs-1");
  EXPECT_EQ(context.request_headers.size(), 1u);
  EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{1});
  EXPECT_TRUE(context.response_produced);
}

TEST(BaseContext, ApplyDirectiveTakesTheSeverityOfItsError) {
  BaseContext context;
  context.set_error("earlier failure", EventSeverity::kError);
  context.apply_directive(directive_with(
      "d-1", std::nullopt, directive::ErrorMessage{"warned", EventSeverity::kWarning}));
  EXPECT_EQ(context.event_severity, EventSeverity::kWarning);
  EXPECT_EQ(context.error_message, "earlier failure");
  ASSERT_TRUE(context.directive);
  EXPECT_EQ(context.directive->id, "d-1");

  // Without an error the severity stays as it was.
  context.apply_directive(directive_with("d-2", std::nullopt));
  EXPECT_EQ(context.event_severity, EventSeverity::kWarning);
  EXPECT_EQ(context.directive->id, "d-2");
}

TEST(BaseContext, SetDirectiveIfPresentKeepsTheDirectiveWhenNoneIsGiven) {
  BaseContext context;
  context.set_directive_if_present(std::nullopt);
  EXPECT_FALSE(context.directive);
  context.set_directive_if_present(directive_with("d-1", std::nullopt));
  context.set_directive_if_present(std::nullopt);
  ASSERT_TRUE(context.directive);
  EXPECT_EQ(context.directive->id, "d-1");
  context.set_directive_if_present(directive_with("d-2", std::nullopt));
  EXPECT_EQ(context.directive->id, "d-2");
}

// The connection's values a request's record reads where the connection keeps them: a lent value
// is read in place (a change of the owner shows), an own value replaces it, and a reset leaves
// none; a text of its own keeps its buffer across a reset.
TEST(BaseContext, ConnectionValuesAreReadWhereTheOwnerKeepsThemOrHeldAsTheirOwn) {
  BaseContext context;
  std::string host = "lent.example";
  context.server_workload_host.refer_to(host);
  host = "changed.example";
  EXPECT_EQ(context.server_workload_host, std::optional<std::string>("changed.example"));
  context.server_workload_host = std::string("own.example");
  host = "again.example";
  EXPECT_EQ(context.server_workload_host, std::optional<std::string>("own.example"));
  context.server_workload_host.reset();
  EXPECT_EQ(context.server_workload_host, std::nullopt);

  const std::string id = "00010203-0405-4607-8809-0a0b0c0d0e0f";
  context.connection_id = std::string(64, 'x');
  context.connection_id.refer_to(id);
  EXPECT_EQ(context.connection_id, id);
  EXPECT_EQ(context.connection_id.view().data(), id.data());
  context.connection_id = "own";
  EXPECT_EQ(context.connection_id, "own");
  context.connection_id.clear();
  EXPECT_TRUE(context.connection_id.empty());

  const ContextControlPlaneClient::Pointer client;
  context.control_plane_client.refer_to(client);
  EXPECT_EQ(&context.control_plane_client.shared(), &client);
  context.control_plane_client = nullptr;
  EXPECT_NE(&context.control_plane_client.shared(), &client);
  EXPECT_EQ(context.control_plane_client, nullptr);

  const directive::DirectiveRequest request(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.5"), 50000),
      "tunnel.example", 443, "TCP", 8443);
  context.directive_request.refer_to(request);
  EXPECT_EQ(&*context.directive_request, &request);
  context.directive_request.reset();
  EXPECT_FALSE(context.directive_request);
}

TEST(BaseContext, ResourceSetIdComesFromTheDirective) {
  BaseContext context;
  EXPECT_EQ(context.resource_set_id(), std::nullopt);
  context.set_directive(directive_with("d-1", std::nullopt));
  EXPECT_EQ(context.resource_set_id(), std::nullopt);
  context.set_directive(directive_with("d-1", "rs-9"));
  EXPECT_EQ(context.resource_set_id(), "rs-9");
}

TEST(BaseContext, ErrorsSetTheirMessageAndTheSeverity) {
  BaseContext context;
  context.set_response_error("server said no", EventSeverity::kWarning);
  EXPECT_EQ(context.response_error_message, "server said no");
  EXPECT_FALSE(context.error_message);
  EXPECT_EQ(context.event_severity, EventSeverity::kWarning);
  context.set_error("no directive", EventSeverity::kError);
  EXPECT_EQ(context.error_message, "no directive");
  EXPECT_EQ(context.response_error_message, "server said no");
  EXPECT_EQ(context.event_severity, EventSeverity::kError);
}

TEST(BaseContext, DebugTexts) {
  EXPECT_EQ(steering_mode_text(SteeringMode::Explicit), "Explicit");
  EXPECT_EQ(steering_mode_text(SteeringMode::Transparent), "Transparent");
  EXPECT_EQ(static_cast<int>(SteeringMode::Transparent), 1);
  EXPECT_EQ(debug_string(ConnectionTimeout{}), "ConnectionTimeout { secs: 15 }");
  EXPECT_EQ(debug_string(ConnectionTimeout{0}), "ConnectionTimeout { secs: 0 }");
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
