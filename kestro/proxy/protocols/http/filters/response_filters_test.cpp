// The response steps that read the response alone: ErrorBuilderForErrorResponse and
// ServerWorkloadAddrSettr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestro/proxy/protocols/http/filters/error_builder_for_error_response.hpp"
#include "kestro/proxy/protocols/http/filters/http_reset_message_state.hpp"
#include "kestro/proxy/protocols/http/filters/server_workload_addr_settr.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/proxy/protocols/http/filters/server_workload_addr_settr_mocks.hpp"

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

TEST(ServerWorkloadAddrSettr, TakesWhatTheResponseTellsAndNothingWithoutOne) {
  using boost::asio::ip::tcp;
  const tcp::endpoint earlier(boost::asio::ip::make_address("192.0.2.1"), 1);
  const tcp::endpoint server(boost::asio::ip::make_address("2001:db8::7"), 8443);
  constexpr std::string_view kTarget =
      "kestro_proxy::protocols::http::filters::server_workload_addr_settr";
  struct Case {
    const char* name;
    bool response;
    std::optional<tcp::endpoint> told;  // what the response tells
    std::optional<tcp::endpoint> recorded;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"from a server workload",
       true,
       server,
       server,
       {"ServerWorkloadAddrSettr filter start.", "ServerWorkloadAddrSettr filter end."}},
      // The engine's own answer: an earlier request's address does not survive.
      {"made by the engine",
       true,
       std::nullopt,
       std::nullopt,
       {"ServerWorkloadAddrSettr filter start.", "ServerWorkloadAddrSettr filter end."}},
      {"no response", false, std::nullopt, earlier, {"ServerWorkloadAddrSettr filter start."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<::testing::StrictMock<MockGetServerWorkloadAddr>> response;
    if (c.response) {
      response.emplace();
      EXPECT_CALL(*response, get_server_workload_addr()).WillOnce(::testing::Return(c.told));
    }
    shared::BaseContext context;
    context.server_workload_addr = earlier;
    const kestro::testing::LogCapture logs;
    ServerWorkloadAddrSettr::process(context, response);
    EXPECT_EQ(context.server_workload_addr, c.recorded);
    std::vector<std::string> lines;
    for (const auto& record : logs.records_for(kTarget)) lines.push_back(record.message);
    EXPECT_EQ(lines, c.lines);
  }
  // The engine's response tells what the HTTP client recorded on it.
  HttpResponse received;
  received.remote_addr = server;
  EXPECT_EQ(get_server_workload_addr(received), server);
  EXPECT_EQ(get_server_workload_addr(HttpResponse{}), std::nullopt);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
