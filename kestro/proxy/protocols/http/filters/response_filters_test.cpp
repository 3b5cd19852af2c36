// The response filters that read the response alone: ServerWorkloadAddrSettr and
// ErrorBuilderForErrorResponse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestro/proxy/protocols/http/filters/error_builder_for_error_response.hpp"
#include "kestro/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/proxy/protocols/http/filters/get_server_workload_addr_mocks.hpp"
#include "kestro/proxy/protocols/http/filters/http_reset_message_state.hpp"
#include "kestro/proxy/protocols/http/filters/server_workload_addr_settr.hpp"
#include "kestro/testing/log_capture.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

namespace ip = boost::asio::ip;
using core::log::Level;
using directive::EventSeverity;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using ::testing::Return;
using ::testing::StrictMock;

constexpr std::string_view kAddrTarget =
    "kestro_proxy::protocols::http::filters::server_workload_addr_settr";
constexpr std::string_view kErrorTarget =
    "kestro_proxy::protocols::http::filters::error_builder_for_error_response";

WorkloadMessage response_message(unsigned status) {
  WorkloadMessage message;
  message.response.emplace();
  message.response->head.result(status);
  return message;
}

TEST(ServerWorkloadAddrSettr, RecordsWhatTheInterfaceGivesForTheResponse) {
  const ip::tcp::endpoint server(ip::make_address("192.0.2.7"), 8443);
  for (const std::optional<ip::tcp::endpoint>& address :
       {std::optional(server), std::optional<ip::tcp::endpoint>()}) {
    StrictMock<MockGetServerWorkloadAddr> addresses;
    auto message = response_message(200);
    EXPECT_CALL(addresses, get_server_workload_addr(::testing::Ref(*message.response)))
        .WillOnce(Return(address));
    ServerWorkloadAddrSettr settr(addresses);
    shared::BaseContext context;
    // A value from an earlier response does not survive.
    context.server_workload_addr = ip::tcp::endpoint(ip::make_address("198.51.100.1"), 1);
    const LogCapture logs;

    testing::run_filter(settr, context, message);

    EXPECT_EQ(context.server_workload_addr, address);
    EXPECT_EQ(
        logs.records_for(kAddrTarget),
        (std::vector<CapturedRecord>{
            {Level::Debug, std::string(kAddrTarget), "ServerWorkloadAddrSettr filter start."},
            {Level::Debug, std::string(kAddrTarget), "ServerWorkloadAddrSettr filter end."}}));
  }
}

TEST(ServerWorkloadAddrSettr, ReadsTheRemoteAddressThatForwardingRecorded) {
  const ip::tcp::endpoint server(ip::make_address("2001:db8::7"), 443);
  auto received = response_message(200);
  received.response->remote_addr = server;
  shared::BaseContext context;
  testing::run_filter(ServerWorkloadAddrSettr::shared_instance(), context, received);
  EXPECT_EQ(context.server_workload_addr, server);

  // The engine's own answer came over no connection.
  WorkloadMessage made;
  respond_with_status(504, "", context, made);
  testing::run_filter(ServerWorkloadAddrSettr::shared_instance(), context, made);
  EXPECT_EQ(context.server_workload_addr, std::nullopt);
}

TEST(ServerWorkloadAddrSettr, DoesNothingWithoutAResponse) {
  StrictMock<MockGetServerWorkloadAddr> addresses;
  ServerWorkloadAddrSettr settr(addresses);
  shared::BaseContext context;
  const ip::tcp::endpoint earlier(ip::make_address("198.51.100.1"), 1);
  context.server_workload_addr = earlier;
  auto message = testing::message_with(testing::make_request(beast_http::verb::get, "/"));
  const LogCapture logs;

  testing::run_filter(settr, context, message);

  EXPECT_EQ(context.server_workload_addr, earlier);
  EXPECT_EQ(logs.records_for(kAddrTarget),
            (std::vector<CapturedRecord>{{Level::Debug, std::string(kAddrTarget),
                                          "ServerWorkloadAddrSettr filter start."}}));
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
  const LogCapture logs;

  testing::run_filter(ErrorBuilderForErrorResponse::shared_instance(), context, message);

  EXPECT_EQ(context.event_severity, c.error ? EventSeverity::kError : EventSeverity::kWarning);
  EXPECT_EQ(context.error_message, "earlier");
  EXPECT_EQ(context.event_result, controlplane::EventResult::Modified);
  EXPECT_EQ(message.response->head.result_int(), c.status);
  EXPECT_EQ(
      logs.records_for(kErrorTarget),
      (std::vector<CapturedRecord>{
          {Level::Debug, std::string(kErrorTarget), "ErrorBuilderForErrorResponse filter start."},
          {Level::Debug, std::string(kErrorTarget), "ErrorBuilderForErrorResponse filter end."}}));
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
  const LogCapture logs;

  testing::run_filter(ErrorBuilderForErrorResponse::shared_instance(), context, message);

  EXPECT_EQ(context.event_severity, EventSeverity::kInfo);
  EXPECT_EQ(logs.records_for(kErrorTarget).size(), 1u);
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
