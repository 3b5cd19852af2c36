#include "kestro/proxy/protocols/http/filters/event_sender.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/shared/event_ready_texts.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/event_records.hpp"
#include "kestro/testing/proxy/event_sending/event_queue_inspection.hpp"
#include "kestro/testing/proxy/event_sending/event_queuing_mocks.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/proxy/protocols/shared/event_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using core::log::Level;
using kestro::testing::run;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kTarget = "kestro_proxy::protocols::shared::filters::event_sender";

// `ready`: the connection's event texts, which the serving lends each request's context.
shared::BaseContext request_context(shared::EventReadyTexts& ready) {
  shared::BaseContext context;
  context.event_ready_texts = &ready;
  context.connection_id = "conn";
  context.client_socket_addr = {boost::asio::ip::make_address("127.0.0.1"), 5000};
  context.proxy_port = 8000;
  context.http_method = "GET";
  context.http_version = "HTTP/1.1";
  context.request_uri = boost::urls::url("/path-request-data-marker");
  return context;
}

shared::EventSources fixed_sources() {
  return {std::make_shared<core::ManualClock>(),
          std::make_shared<shared::testing::CountingRandom>()};
}

// The engine's own queue takes the event at once, as written, and no line shows its text.
TEST(EventSender, QueuesTheWrittenEventAtOnceIntoTheEnginesQueue) {
  kestro::testing::LogCapture logs;
  auto queue = std::make_shared<event_sending::EventQueue>();
  EventSender sender(queue, fixed_sources());
  shared::EventReadyTexts ready;
  auto context = request_context(ready);
  auto message = testing::message_with(testing::make_request(beast_http::verb::get, "/"));

  StepResult result = sender.process(context, message);

  EXPECT_FALSE(result.waits());
  const std::string expected = testing::written_request_event(context, fixed_sources()).value();
  EXPECT_THAT(run(queued_texts(*queue)), ElementsAre(expected));
  EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                            "Event to log: " + std::to_string(expected.size()) + " bytes"));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("request-data-marker"), std::string::npos) << record.message;
  }
}

// The engine's own answer in the request chain is reported by the response chain alone.
TEST(EventSender, AnAnswerOfTheEngineInTheRequestChainQueuesNothing) {
  auto queue = std::make_shared<event_sending::EventQueue>();
  EventSender sender(queue, fixed_sources());
  shared::EventReadyTexts ready;
  auto context = request_context(ready);
  WorkloadMessage message;
  respond_with_status(400, "", context, message);
  testing::run_filter(sender, context, message);
  EXPECT_THAT(run(queued_texts(*queue)), IsEmpty());
}

// Any other queue gets the same text through queue_event, in the work the step hands the chain:
// nothing is queued before the chain awaits it.
TEST(EventSender, AnyOtherQueueGetsTheSameTextThroughTheInterfaceWhenTheWorkRuns) {
  kestro::testing::LogCapture logs;
  auto queue = std::make_shared<::testing::StrictMock<event_sending::MockEventQueuing>>();
  EventSender sender(queue, fixed_sources());
  shared::EventReadyTexts ready;
  auto context = request_context(ready);
  auto message = testing::message_with(testing::make_request(beast_http::verb::get, "/"));

  StepResult result = sender.process(context, message);

  ASSERT_TRUE(result.waits());
  const std::string expected = testing::written_request_event(context, fixed_sources()).value();
  EXPECT_CALL(*queue, queue_event(expected)).WillOnce([](std::string) {
    return event_sending::MockEventQueuing::queued();
  });
  run(result.take_work());
  EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                            "Event to log: " + std::to_string(expected.size()) + " bytes"));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("request-data-marker"), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
