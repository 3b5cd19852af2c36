#include "kestro/proxy/protocols/shared/base_context.hpp"

#include <gtest/gtest.h>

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
