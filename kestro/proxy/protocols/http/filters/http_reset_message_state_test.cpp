#include "kestro/proxy/protocols/http/filters/http_reset_message_state.hpp"

#include <gtest/gtest.h>

#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

// A context as a failed request chain leaves it: every message-state field set, and the fields
// that describe the request and its connection filled.
shared::BaseContext failed_request_context() {
  shared::BaseContext context;
  context.error_message = "Missing Host HTTP Header";
  context.response_error_message = "login failed";
  context.event_result = controlplane::EventResult::Error;
  context.event_severity = directive::EventSeverity::kError;
  context.event = controlplane::AccessEvent{};
  context.response_produced = true;
  context.connection_id = "6f1c2a8e-0000-4000-8000-000000000001";
  context.http_method = "GET";
  context.request_timestamp = "2024-01-02T03:04:05.006Z";
  context.request_headers = {{"host", "h.example"}};
  context.push_injection_result(shared::kInjectionFailed);
  return context;
}

void expect_message_state_clear(const shared::BaseContext& context) {
  EXPECT_EQ(context.error_message, std::nullopt);
  EXPECT_EQ(context.response_error_message, std::nullopt);
  EXPECT_EQ(context.event_result, controlplane::EventResult::Passthrough);
  EXPECT_EQ(context.event_severity, directive::EventSeverity::kInfo);
  EXPECT_FALSE(context.event.has_value());
}

void expect_request_fields_kept(const shared::BaseContext& context) {
  EXPECT_EQ(context.connection_id, "6f1c2a8e-0000-4000-8000-000000000001");
  EXPECT_EQ(context.http_method, "GET");
  EXPECT_EQ(context.request_timestamp, "2024-01-02T03:04:05.006Z");
  EXPECT_EQ(context.request_headers, (shared::HeaderList{{"host", "h.example"}}));
  EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{0});
}

TEST(HttpResetMessageStateFilter, StartsTheResponseChainCleanAfterTheEngineAnswered) {
  auto context = failed_request_context();
  WorkloadMessage message;
  respond_with_status(400, "", context, message);

  testing::run_filter(HttpResetMessageState::shared_instance(), context, message);

  expect_message_state_clear(context);
  EXPECT_FALSE(context.response_produced);
  expect_request_fields_kept(context);
  ASSERT_TRUE(message.response.has_value()) << "the response itself is not touched";
  EXPECT_EQ(message.response->head.result_int(), 400u);
}

TEST(HttpResetMessageStateFilter, RunsOnAMessageWithARequest) {
  auto context = failed_request_context();
  auto message = testing::message_with(testing::make_request(beast_http::verb::get, "/"));

  testing::run_filter(HttpResetMessageState::shared_instance(), context, message);

  expect_message_state_clear(context);
  EXPECT_FALSE(context.response_produced);
  EXPECT_TRUE(message.request.has_value());
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
