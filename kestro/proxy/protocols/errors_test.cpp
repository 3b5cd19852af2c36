#include "kestro/proxy/protocols/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/shared/event_record.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols {
namespace {

using core::log::Level;
using kestro::testing::LogCapture;

// Keeps what is queued, in order.
class RecordingQueue final : public event_sending::EventQueuing {
 public:
  boost::asio::awaitable<void> queue_events(std::vector<std::string> events) override {
    for (auto& event : events) texts.push_back(std::move(event));
    co_return;
  }
  boost::asio::awaitable<void> queue_event(std::string event) override {
    texts.push_back(std::move(event));
    co_return;
  }

  std::vector<std::string> texts;
};

directive::AgentProxyDirective full_directive() {
  directive::AgentProxyDirective d;
  d.id = "policy-\"7\"";
  d.resource_set_id = "rs-1";
  d.client_workload = directive::ClientWorkload{"cw-1", "client \u00e9", true};
  d.server_workload.id = "sw-1";
  d.server_workload.name = "payments";
  d.server_workload.service_endpoint =
      directive::AgentProxyDirectiveServerWorkloadServiceEndpoint{"postgres", "TCP", "db", 5432};
  return d;
}

TEST(FailureEvent, IsTheRecordOfItsContextWrittenOnce) {
  directive::AgentProxyDirective erring = full_directive();
  erring.error = directive::ErrorMessage{"denied by policy", directive::EventSeverity::kWarning};
  struct Case {
    const char* name;
    boost::asio::ip::tcp::endpoint client;
    directive::AgentProxyDirective directive;
    controlplane::EventResult result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bare directive, IPv4 client",
       {boost::asio::ip::make_address("10.1.2.3"), 40000},
       directive::AgentProxyDirective{},
       controlplane::EventResult::Error,
       "TLS decryption failed"},
      {"full directive, IPv6 client, text to escape",
       {boost::asio::ip::make_address("fd00::1"), 1},
       full_directive(),
       controlplane::EventResult::Passthrough,
       "bad \"quote\"\n\x01"},
      {"directive with its own error",
       {boost::asio::ip::make_address("127.0.0.1"), 65535},
       erring,
       controlplane::EventResult::Modified,
       "ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture logs;
    const auto context =
        new_error_context(c.client, 8080, "db.internal", c.directive, c.result, c.message);
    RecordingQueue queue;
    kestro::testing::run(log_error_event(context, queue));
    ASSERT_EQ(queue.texts.size(), 1u);
    const std::string& text = queue.texts[0];

    // The record of the same context with the same time stamp and event ID.
    const auto parsed = nlohmann::json::parse(text);
    auto record = shared::event_context_client_addr(
        context, parsed["meta"]["timestamp"].get<std::string>(), std::nullopt,
        context.event_severity, {nlohmann::json()}, std::nullopt);
    ASSERT_TRUE(record);
    record->event_id = parsed["meta"]["eventId"].get<std::string>();
    EXPECT_EQ(text, shared::event_json_text(*record));
    EXPECT_EQ(logs.records_for("kestro_proxy::protocols::errors"),
              (std::vector<kestro::testing::CapturedRecord>{
                  {Level::Info, "kestro_proxy::protocols::errors", "Event to log: " + text}}));
  }
}

TEST(FailureEvent, NeedsTheClientsAddress) {
  const LogCapture logs;
  auto context = new_error_context({}, 8080, "h", {}, controlplane::EventResult::Error, "m");
  context.client_socket_addr = std::nullopt;
  RecordingQueue queue;
  kestro::testing::run(log_error_event(context, queue));
  EXPECT_TRUE(queue.texts.empty());
  EXPECT_EQ(logs.records_for("kestro_proxy::protocols::errors"),
            (std::vector<kestro::testing::CapturedRecord>{
                {Level::Error, "kestro_proxy::protocols::errors",
                 "No access event for a failure: no client_socket_addr in context"}}));
}

}  // namespace
}  // namespace kestro::proxy::protocols
