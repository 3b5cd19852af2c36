#include "kestro/proxy/protocols/shared/filters/event_sender.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::shared::filters {
namespace {

using core::log::Level;
using kestro::testing::run;
using ::testing::ElementsAre;

constexpr std::string_view kTarget = "kestro_proxy::protocols::shared::filters::event_sender";

controlplane::AccessEvent sample_event() {
  controlplane::AccessEvent event;
  event.timestamp = "2000-01-01T00:00:00.123Z";
  event.event_type = "http.request";
  event.connection_id = "conn";
  event.event_id = "id";
  event.client_addr = {boost::asio::ip::make_address("127.0.0.1"), 5000};
  event.proxy_port = 8000;
  event.reason = "request-data-marker";
  event.extra.push_back({{"application", {{"http", {{"uri", "/path?q=request-data-marker"}}}}}});
  return event;
}

TEST(EventSender, QueuesTheEventAsCompactJsonAndKeepsIt) {
  kestro::testing::LogCapture logs;
  auto queue =
      std::make_shared<event_sending::EventQueue>(event_sending::EventQueue::make_private());
  EventSender sender(queue);
  BaseContext context;
  context.event = sample_event();
  http::WorkloadMessage message;
  run(sender.process(context, message));

  const std::string expected = controlplane::event_to_json(sample_event()).dump();
  EXPECT_EQ(expected.find(' '), std::string::npos);
  EXPECT_EQ(expected.find('\n'), std::string::npos);
  EXPECT_THAT(run(queue->contents()), ElementsAre(expected));
  ASSERT_TRUE(context.event.has_value());
  EXPECT_EQ(context.event->event_id, "id");

  EXPECT_EQ(logs.records_for(kTarget).front().message, "EventSender filter start.");
  EXPECT_EQ(logs.records_for(kTarget).back().message, "EventSender filter end.");
  EXPECT_TRUE(logs.contains(Level::Debug, kTarget,
                            "Event to log: " + std::to_string(expected.size()) + " bytes"));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("request-data-marker"), std::string::npos) << record.message;
  }
}

TEST(EventSender, WithoutAnEventQueuesNothing) {
  kestro::testing::LogCapture logs;
  auto queue =
      std::make_shared<event_sending::EventQueue>(event_sending::EventQueue::make_private());
  EventSender sender(queue);
  BaseContext context;
  http::WorkloadMessage message;
  run(sender.process(context, message));
  EXPECT_FALSE(run(queue->has_events()));
  std::vector<std::string> messages;
  for (const auto& r : logs.records_for(kTarget)) messages.push_back(r.message);
  EXPECT_THAT(messages, ElementsAre("EventSender filter start.", "EventSender filter end."));
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared::filters
