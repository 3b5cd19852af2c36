#pragma once

// The event dispatch task: the one task that empties the event queue toward the control plane, in
// batches of at most 50 with one report in flight. It paces itself: batches back to back while
// texts remain, a 30-second idle wait when the queue is empty, a retry delay of 1 s doubling to
// 30 s after failed sends, a wait of at most 2 s for the control-plane connection after a detected
// pause, and flush commands through which the component that starts the engine has everything
// sent now and is told when that is done. Log target kestro_proxy::event_sending.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>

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

// What the task reads of its surroundings; the defaults are the process's own.
struct EventDispatchEnvironment {
  std::shared_ptr<core::Clock> clock = core::system_clock();
  std::function<bool()> pause_detected;   // empty: controlplane::pause_detected
  std::function<bool()> take_pause_flag;  // empty: controlplane::take_pause_flag
  std::function<core::WatchReceiver<controlplane::ConnectionStatus>()>
      subscribe_connection_status;  // empty: controlplane::subscribe_connection_status
};

// The task itself; it ends only after confirming a stop command.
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

}  // namespace kestro::proxy::event_sending
