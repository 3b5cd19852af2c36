// The dispatch task through the production client and channel against a raw HTTP/2 control plane
// that resets chosen report streams or drains its connections with GOAWAY: what a failed report
// costs the others, and whether every event still arrives, once.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "kestro.pb.h"
#include "kestro/proxy/event_sending/event_dispatch.hpp"
#include "kestro/testing/controlplane/tokens.hpp"
#include "kestro/testing/proxy/event_sending/flush_channels.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"
#include "kestro/testing/rpc/raw_http2_peer.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::event_sending {
namespace {

namespace asio = boost::asio;
using kestro::testing::rpc::grpc_head;
using kestro::testing::rpc::grpc_message_frame;
using kestro::testing::rpc::grpc_trailers;
using kestro::testing::rpc::PeerRequest;
using kestro::testing::rpc::PeerWriter;
using kestro::testing::rpc::RawHttp2Peer;
using testing::receive_confirmation;
using testing::send_command;

// What the peer does with one report.
enum class Action { kAnswer, kReset, kDrain };

// One report as the peer sees it: its place among the reports, among its connection's requests,
// and whether its first event came in a report that was reset before.
struct Arrival {
  std::size_t report = 0;
  std::size_t on_connection = 0;
  bool seen_before = false;
};

// A control plane of ReportEvents alone, on a raw HTTP/2 peer. It keeps the events of the
// reports it answered, in the order it answered them; a reset report (RST_STREAM
// INTERNAL_ERROR, before any answer) and the streams past a GOAWAY are not processed, so their
// events are not kept. A drained connection answers the streams its GOAWAY keeps, and the client
// closes it once they have ended.
class ReportPeer {
 public:
  explicit ReportPeer(std::function<Action(const Arrival&)> rule)
      : rule_(std::move(rule)),
        peer_([this](const PeerRequest& request, PeerWriter& writer) { serve(request, writer); }) {}

  std::string address() const { return "127.0.0.1:" + std::to_string(peer_.port()); }
  int connections() const { return peer_.connections(); }

  // Waits until events 0 to count - 1 have all arrived; false after `bound`.
  bool wait_for_all(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return distinct_.size() >= count; });
  }
  std::vector<std::size_t> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
  }
  std::size_t drains() const {
    std::lock_guard lock(mutex_);
    return drains_;
  }

 private:
  void serve(const PeerRequest& request, PeerWriter& writer) {
    std::vector<std::size_t> events;
    kestro::EventRequests message;
    if (request.body.size() < 5 || !message.ParseFromString(request.body.substr(5))) {
      ADD_FAILURE() << "a request that is not a report";
      return;
    }
    const auto report = nlohmann::json::parse(message.events(), nullptr, false);
    if (!report.is_object() || !report.contains("events")) {
      ADD_FAILURE() << "a report without events";
      return;
    }
    for (const auto& event : report["events"]) events.push_back(event.at("n").get<std::size_t>());
    std::unique_lock lock(mutex_);
    if (const auto draining = draining_.find(request.connection);
        draining != draining_.end() && request.stream_id > draining->second) {
      return;  // past its GOAWAY: not processed (the client sends it again elsewhere)
    }
    Arrival arrival{reports_++, ++on_connection_[request.connection],
                    !events.empty() && reset_firsts_.contains(events.front())};
    const Action action = rule_(arrival);
    if (action == Action::kReset) {
      ++resets_;
      if (!events.empty()) reset_firsts_.insert(events.front());
      lock.unlock();
      writer.reset(request.stream_id, 2);
      return;
    }
    received_.insert(received_.end(), events.begin(), events.end());
    distinct_.insert(events.begin(), events.end());
    const bool goaway = action == Action::kDrain && !draining_.contains(request.connection);
    if (goaway) {
      ++drains_;
      draining_[request.connection] = request.stream_id;
    }
    lock.unlock();
    if (goaway) writer.goaway(request.stream_id);
    writer.headers(request.stream_id, grpc_head());
    writer.data(request.stream_id, grpc_message_frame(kestro::EventResponse().SerializeAsString()));
    writer.headers(request.stream_id, grpc_trailers(0), true);
    arrived_.notify_all();
  }

  std::function<Action(const Arrival&)> rule_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::size_t> received_;
  std::set<std::size_t> distinct_;
  std::set<std::size_t> reset_firsts_;
  std::map<int, std::int32_t> draining_;  // connection: the last stream its GOAWAY keeps
  std::map<int, std::size_t> on_connection_;
  std::size_t reports_ = 0;
  std::size_t resets_ = 0;
  std::size_t drains_ = 0;
  RawHttp2Peer peer_;  // last: its thread calls into the members above
};

// Events that arrived after one queued later than them.
std::size_t inversions(const std::vector<std::size_t>& received) {
  std::size_t count = 0;
  std::size_t highest = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (i > 0 && received[i] < highest) ++count;
    highest = std::max(highest, received[i]);
  }
  return count;
}

struct PeerCase {
  std::string name;
  std::function<Action(const Arrival&)> rule;
  bool resets = false;
};

class DispatchToFaultyPeer : public ::testing::TestWithParam<PeerCase> {
 protected:
  void TearDown() override { kestro::testing::run(resolvers::testing::store_transport(nullptr)); }
};

// 20,000 events in reports of 50 with 32 out at once. Resets: one report in nine is reset the
// first time it comes (about 45 of 400), in the tail of the backlog too, where few are out. Drains:
// every connection is drained with GOAWAY at its 25th report, the reports past it not processed
// (the channel sends those again on a new connection). Either way every event arrives exactly once,
// nothing is dropped, and no failure is taken for an outage: no retry delay holds the others back.
TEST_P(DispatchToFaultyPeer, EveryEventArrivesOnceAndNoFailurePausesTheOthers) {
  constexpr std::size_t kEvents = 20000;
  ReportPeer peer(GetParam().rule);
  const auto token =
      kestro::testing::controlplane::sign_test_token("https://id.example.test", "t", 3600);
  kestro::testing::run(resolvers::testing::store_transport(
      std::make_shared<controlplane::connection::BearerTokenInjector>(
          controlplane::open_cusp_commander_channel(kestro::testing::test_runtime().executor(),
                                                    peer.address(), nullptr),
          controlplane::connection::fixed_token_manager(token))));

  auto queue = EventQueue();
  std::vector<std::string> events;
  for (std::size_t i = 0; i < kEvents; ++i) events.push_back(nlohmann::json{{"n", i}}.dump());
  kestro::testing::run(queue.queue_events(events));
  auto strand = asio::make_strand(kestro::testing::test_runtime().executor());
  auto channels = make_event_dispatch_channels(strand);
  EventDispatchEnvironment env;
  env.pause_detected = [] { return false; };
  env.progress = std::make_shared<EventDispatchProgress>();
  auto done = asio::co_spawn(
      strand,
      event_dispatch_task(controlplane::make_grpc_control_plane_client(), queue, channels, env),
      asio::use_future);

  // A bound only on how long a broken dispatch may keep the test waiting.
  EXPECT_TRUE(peer.wait_for_all(kEvents, std::chrono::seconds(60)));
  asio::co_spawn(strand, send_command(channels.flush_commands, false), asio::use_future).get();
  EXPECT_TRUE(
      asio::co_spawn(strand, receive_confirmation(channels.stop_done), asio::use_future).get());
  done.get();

  const auto received = peer.received();
  std::vector<int> seen(kEvents, 0);
  for (const auto n : received) {
    ASSERT_LT(n, kEvents);
    ++seen[n];
  }
  std::size_t missing = 0;
  std::size_t doubled = 0;
  for (std::size_t n = 0; n < kEvents; ++n) {
    missing += seen[n] == 0 ? 1 : 0;
    doubled += seen[n] > 1 ? 1 : 0;
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(doubled, 0u);
  EXPECT_EQ(queue.dropped(), 0u);
  EXPECT_EQ(kestro::testing::run(queue.size()), 0u);
  EXPECT_EQ(env.progress->events_sent, kEvents);
  EXPECT_EQ(env.progress->abandoned, std::optional<std::size_t>(0));
  EXPECT_EQ(env.progress->outages, 0u);
  EXPECT_EQ(env.progress->most_reports_in_flight, kMaxReportsInFlight);
  if (GetParam().resets) {
    EXPECT_GT(peer.resets(), 0u);
    EXPECT_EQ(env.progress->reports_failed, peer.resets());
  } else {
    EXPECT_GT(peer.drains(), 0u);
  }
  std::cout << "[peer] " << GetParam().name << ": " << peer.resets() << " reports reset, "
            << peer.drains() << " drains over " << peer.connections() << " connections, "
            << env.progress->reports_sent << " reports taken, " << env.progress->reports_failed
            << " failed; " << inversions(received) << " events arrived after one queued later\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, DispatchToFaultyPeer,
                         ::testing::Values(PeerCase{"Resets",
                                                    [](const Arrival& a) {
                                                      return a.report % 9 == 4 && !a.seen_before
                                                                 ? Action::kReset
                                                                 : Action::kAnswer;
                                                    },
                                                    true},
                                           PeerCase{"Drains",
                                                    [](const Arrival& a) {
                                                      return a.on_connection == 25
                                                                 ? Action::kDrain
                                                                 : Action::kAnswer;
                                                    },
                                                    false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestro::proxy::event_sending
