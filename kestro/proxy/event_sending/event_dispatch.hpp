#pragma once

// The event dispatch task: the one task that empties the event queue toward the control plane, in
// batches of at most 50 taken from the front in queue order, with up to kMaxReportsInFlight
// reports out at once (one report in flight would carry only 50 events per round trip:
// 1,000 a second with a control plane 50 ms away). It paces itself: full batches go out whenever a
// report slot is free, the tail of a backlog when nothing else is out, a 30-second idle wait when
// the queue is empty, a retry delay of 1 s doubling to 30 s after an outage (every report out
// failing; one report out until one succeeds), a wait of at most 2 s for the control-plane
// connection after a detected pause, and flush commands through which the component that starts
// the engine has everything sent now and is told when that is done. A failed report's events go
// back to the front of the queue and out again; one failure among successes delays nothing else.
// A stop is bounded: what is not sent within its grace period is given up and counted. Log target
// kestro_proxy::event_sending.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "kestro/controlplane/connection_status.hpp"
#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/watch.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"

namespace kestro::proxy::event_sending {

inline constexpr std::size_t kMaxEventBatch = 50;
inline constexpr std::chrono::seconds kIdleWait{30};
inline constexpr std::chrono::seconds kRetryInitial{1};
inline constexpr std::chrono::seconds kRetryMaximum{30};
inline constexpr std::uint32_t kRetryMultiplier = 2;
inline constexpr std::chrono::seconds kPauseWait{2};
// Reports out at once. One report of 50 events takes a round trip and a little more (the control
// plane's own work): 32 in flight carry 32,000 events a second to a control plane 50 ms away in
// principle, 25,000 to 29,000 measured through a relay (event_dispatch_bench,
// event_dispatch/distant), over the 20,000 a busy host queues. 64 would carry more that far away,
// but a burst of 64 reports submits some 3 MB to the one HTTP/2 connection at once, and against a
// near control plane the drain then falls from about 200,000 events a second to 30,000 (the
// connection's write buffer crosses the allocator's mmap threshold). 32 also stays well inside the
// 100 to 128 concurrent streams HTTP/2 peers commonly allow on the channel, which the request
// path's directive and credential calls share.
inline constexpr std::size_t kMaxReportsInFlight = 32;
// How long a stop may take, from the moment the task takes the command, before what is still
// queued or in flight is given up.
inline constexpr std::chrono::seconds kStopGrace{30};

// true: send everything, confirm on the flush-done channel and keep running; false: send
// everything, confirm on the stop-done channel and end. Closing the channel ends no task: the
// task then only waits out its delays.
using FlushCommandChannel =
    boost::asio::experimental::channel<void(boost::system::error_code, bool)>;
// One empty message per confirmed command.
using FlushDoneChannel = boost::asio::experimental::channel<void(boost::system::error_code)>;

// The three channels of one dispatch task; the holder keeps these handles and the task its own.
// Made with room for one message each, so neither side waits for the other to read.
struct EventDispatchChannels {
  std::shared_ptr<FlushCommandChannel> flush_commands;
  std::shared_ptr<FlushDoneChannel> stop_done;
  std::shared_ptr<FlushDoneChannel> flush_done;
};
// A channel is not thread-safe: give the channels and the task one strand (or a one-thread
// executor), and touch the holder's ends only on it.
EventDispatchChannels make_event_dispatch_channels(const boost::asio::any_io_executor& executor);

// What the task has done, for the component that stops it. Touched only on the task's executor:
// read it there (post to the strand the task runs on).
struct EventDispatchProgress {
  std::uint64_t events_sent = 0;      // events the control plane accepted, since the start
  std::uint64_t reports_sent = 0;     // reports it accepted
  std::uint64_t reports_failed = 0;   // reports that failed (their events went back)
  std::uint64_t outages = 0;          // retry delays started: every report out had failed
  std::size_t reports_in_flight = 0;  // reports out, not answered yet
  std::size_t events_in_flight = 0;   // the events in them
  std::size_t most_reports_in_flight = 0;
  // Set when the task ends on a stop: the events queued or in flight that did not reach the
  // control plane.
  std::optional<std::size_t> abandoned;
  // Of those, the events of the reports given up when the stop's grace period ran out (the others
  // stay queued).
  std::size_t abandoned_in_flight = 0;
};

// What the task reads of its surroundings; the defaults are the process's own.
struct EventDispatchEnvironment {
  std::shared_ptr<core::Clock> clock = core::system_clock();
  std::function<bool()> pause_detected;   // empty: controlplane::pause_detected
  std::function<bool()> take_pause_flag;  // empty: controlplane::take_pause_flag
  std::function<core::WatchReceiver<controlplane::ConnectionStatus>()>
      subscribe_connection_status;  // empty: controlplane::subscribe_connection_status
  // Asked when the task takes a stop command: how long from then the stop may take. Empty:
  // kStopGrace.
  std::function<std::chrono::nanoseconds()> stop_grace;
  std::size_t max_reports_in_flight = kMaxReportsInFlight;  // 0 counts as 1
  std::shared_ptr<EventDispatchProgress> progress;          // empty: kept to the task
};

// The task itself; it ends only after confirming a stop command (within its grace period).
boost::asio::awaitable<void> event_dispatch_task(
    std::shared_ptr<controlplane::ControlPlaneClient> client, EventQueue queue,
    EventDispatchChannels channels, EventDispatchEnvironment environment);

// Starts event_dispatch_task over the process-wide queue on `executor` and returns at once; the
// future becomes ready when the task has confirmed a stop command.
std::future<void> start_event_dispatch(std::shared_ptr<controlplane::ControlPlaneClient> client,
                                       std::shared_ptr<FlushCommandChannel> flush_commands,
                                       std::shared_ptr<FlushDoneChannel> stop_done,
                                       std::shared_ptr<FlushDoneChannel> flush_done,
                                       const boost::asio::any_io_executor& executor);
// The same with the task's surroundings given (a stop grace, a progress record to read).
std::future<void> start_event_dispatch(std::shared_ptr<controlplane::ControlPlaneClient> client,
                                       std::shared_ptr<FlushCommandChannel> flush_commands,
                                       std::shared_ptr<FlushDoneChannel> stop_done,
                                       std::shared_ptr<FlushDoneChannel> flush_done,
                                       const boost::asio::any_io_executor& executor,
                                       EventDispatchEnvironment environment);

}  // namespace kestro::proxy::event_sending
