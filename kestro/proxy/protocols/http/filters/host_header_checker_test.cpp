#include "kestro/proxy/protocols/http/filters/host_header_checker.hpp"

#include <gtest/gtest.h>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using core::log::Level;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::host_header_checker";

TEST(HostHeaderChecker, AnswersARequestWithoutHostWith400) {
  shared::BaseContext context;
  auto message = testing::message_with(
      testing::make_request(beast_http::verb::get, "/p", {{"Accept", "*/*"}}));
  const LogCapture logs;

  testing::run_filter(HostHeaderChecker::shared_instance(), context, message);

  EXPECT_FALSE(message.request.has_value());
  ASSERT_TRUE(message.response.has_value());
  EXPECT_EQ(message.response->head.result_int(), 400u);
  EXPECT_EQ(message.response->body.bytes(), "");
  EXPECT_TRUE(context.response_produced);
  EXPECT_EQ(context.error_message, "Missing Host HTTP Header");
  EXPECT_EQ(context.event_severity, directive::EventSeverity::kError);
  EXPECT_EQ(logs.records_for(kTarget),
            (std::vector<CapturedRecord>{
                {Level::Error, std::string(kTarget),
                 "Incoming request did not include mandatory Host HTTP header."}}));
}

TEST(HostHeaderChecker, LeavesARequestWithHostAloneWhateverTheCaseOfItsName) {
  for (const std::string_view name : {"Host", "host", "HOST"}) {
    shared::BaseContext context;
    auto message = testing::message_with(
        testing::make_request(beast_http::verb::get, "/p", {{name, "h.example"}}));
    const LogCapture logs;

    testing::run_filter(HostHeaderChecker::shared_instance(), context, message);

    EXPECT_TRUE(message.request.has_value()) << name;
    EXPECT_FALSE(message.response.has_value()) << name;
    EXPECT_EQ(context.error_message, std::nullopt) << name;
    EXPECT_EQ(context.event_severity, directive::EventSeverity::kInfo) << name;
    EXPECT_TRUE(logs.records_for(kTarget).empty()) << name;
  }
}

TEST(HostHeaderChecker, DoesNothingWhenTheRequestIsAlreadyAnswered) {
  shared::BaseContext context;
  WorkloadMessage message;
  respond_with_status(403, "no", context, message);
  context.response_produced = false;

  testing::run_filter(HostHeaderChecker::shared_instance(), context, message);

  EXPECT_EQ(message.response->head.result_int(), 403u);
  EXPECT_FALSE(context.response_produced);
  EXPECT_EQ(context.error_message, std::nullopt);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
