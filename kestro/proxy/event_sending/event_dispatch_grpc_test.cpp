// The dispatch task against the in-process control plane, through the production client.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestro.pb.h"
#include "kestro/proxy/event_sending/event_dispatch.hpp"
#include "kestro/proxy/resolvers/resolver_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::event_sending {
namespace {

namespace asio = boost::asio;
using kestro::testing::controlplane::Answer;

asio::awaitable<void> send_command(std::shared_ptr<FlushCommandChannel> channel, bool command) {
  co_await channel->async_send(boost::system::error_code{}, command, asio::use_awaitable);
}

asio::awaitable<bool> receive_confirmation(std::shared_ptr<FlushDoneChannel> channel) {
  auto [ec] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

class DispatchToControlPlane : public resolvers::testing::ControlPlaneTest {};

TEST_F(DispatchToControlPlane, SendsEveryEventInBatchesAndConfirmsTheStop) {
  fake_.answer_always("ReportEvents", Answer::reply(kestro::EventResponse{}));
  auto queue = EventQueue::make_private();
  std::vector<std::string> events;
  for (int i = 0; i < 120; ++i) events.push_back(nlohmann::json{{"n", i}}.dump());
  kestro::testing::run(queue.queue_events(events));

  auto executor = kestro::testing::test_runtime().executor();
  auto channels = make_event_dispatch_channels(executor);
  EventDispatchEnvironment env;
  env.clock = clock_;
  env.pause_detected = [] { return false; };
  auto done = asio::co_spawn(executor, event_dispatch_task(client_, queue, channels, env),
                             asio::use_future);
  ASSERT_TRUE(fake_.wait_for_calls(3));

  kestro::testing::run(send_command(channels.flush_commands, false));
  EXPECT_TRUE(kestro::testing::run(receive_confirmation(channels.stop_done)));
  done.get();

  const auto calls = fake_.calls("ReportEvents");
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::size_t> sizes;
  std::vector<std::string> received;
  for (const auto& call : calls) {
    const auto report = nlohmann::json::parse(call.request_as<kestro::EventRequests>().events());
    ASSERT_TRUE(report.at("events").is_array());
    EXPECT_EQ(report.at("count"), report.at("events").size());
    sizes.push_back(report.at("events").size());
    for (const auto& event : report.at("events")) received.push_back(event.dump());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(received, events);
}

}  // namespace
}  // namespace kestro::proxy::event_sending
