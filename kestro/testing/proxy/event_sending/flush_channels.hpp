#pragma once

// Test-only support for driving the event dispatch task through its channels, as its holder does.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "kestro/proxy/event_sending/event_dispatch.hpp"

namespace kestro::proxy::event_sending::testing {

// Sends `command` (true: flush, false: stop) to the task.
boost::asio::awaitable<void> send_command(std::shared_ptr<FlushCommandChannel> channel,
                                          bool command);

// Waits for the task's confirmation; false when the channel failed instead.
boost::asio::awaitable<bool> receive_confirmation(std::shared_ptr<FlushDoneChannel> channel);

}  // namespace kestro::proxy::event_sending::testing
