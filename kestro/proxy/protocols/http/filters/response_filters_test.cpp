// The response step that reads the response alone: ErrorBuilderForErrorResponse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestro/proxy/protocols/http/filters/error_builder_for_error_response.hpp"
#include "kestro/proxy/protocols/http/filters/http_reset_message_state.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using directive::EventSeverity;

WorkloadMessage response_message(unsigned status) {
  WorkloadMessage message;
  message.response.emplace();
  message.response->head.result(status);
  return message;
}

struct StatusCase {
  unsigned status;
  bool error;
};

class ErrorBuilderForErrorResponseStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ErrorBuilderForErrorResponseStatus, SetsTheSeverity) {
  const auto& c = GetParam();
  // Warning at the start, so that "unchanged" differs from both Info and Error.
  shared::BaseContext context;
  context.event_severity = EventSeverity::kWarning;
  context.error_message = "earlier";
  context.event_result = controlplane::EventResult::Modified;
  auto message = response_message(c.status);

  testing::run_filter(ErrorBuilderForErrorResponse::shared_instance(), context, message);

  EXPECT_EQ(context.event_severity, c.error ? EventSeverity::kError : EventSeverity::kWarning);
  EXPECT_EQ(context.error_message, "earlier");
  EXPECT_EQ(context.event_result, controlplane::EventResult::Modified);
  EXPECT_EQ(message.response->head.result_int(), c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorBuilderForErrorResponseStatus,
                         ::testing::Values(StatusCase{100, false}, StatusCase{200, false},
                                           StatusCase{399, false}, StatusCase{400, true},
                                           StatusCase{403, true}, StatusCase{504, true},
                                           StatusCase{599, true}, StatusCase{600, false},
                                           StatusCase{999, false}));

TEST(ErrorBuilderForErrorResponse, DoesNothingWithoutAResponse) {
  shared::BaseContext context;
  auto message = testing::message_with(testing::make_request(beast_http::verb::get, "/"));

  testing::run_filter(ErrorBuilderForErrorResponse::shared_instance(), context, message);

  EXPECT_EQ(context.event_severity, EventSeverity::kInfo);
}

TEST(ErrorBuilderForErrorResponse, MarksTheEnginesOwnErrorAfterTheReset) {
  shared::BaseContext context;
  auto message = testing::message_with(testing::make_request(beast_http::verb::get, "/"));
  context.set_error("connect failed", EventSeverity::kError);
  respond_with_status(504, "", context, message);

  testing::run_filter(HttpResetMessageState::shared_instance(), context, message);
  EXPECT_EQ(context.event_severity, EventSeverity::kInfo);
  testing::run_filter(ErrorBuilderForErrorResponse::shared_instance(), context, message);

  EXPECT_EQ(context.event_severity, EventSeverity::kError);
  EXPECT_EQ(context.error_message, std::nullopt);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
