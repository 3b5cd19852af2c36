#pragma once

// The process-wide status of the control-plane channel: 0 (broken or not yet established, the
// value at start), 1 (an intermediate value no reader here tells from 0) and 2 (established).
// Every publication wakes every waiting receiver, even when it repeats the current value.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "kestro/core/watch.hpp"

namespace kestro::controlplane {

using ConnectionStatus = std::uint8_t;

// The process-wide record, created with 0 on first use (once, whichever thread comes first).
core::Watch<ConnectionStatus>& connection_status_instance();

// Publishes 0.
void set_connection_status_disconnected();
// Publishes 1.
void set_connection_status_1();
// Publishes 2.
void set_connection_status_2();
// Whether the current value is 2; marks nothing as seen.
bool connection_status_is_2();
// A new receiver that regards the current value as seen.
core::WatchReceiver<ConnectionStatus> subscribe_connection_status();
// Completes once the value is 2 (at once if it already is). Cancellable: a cancellation request
// ends it with asio::error::operation_aborted and drops its receiver.
boost::asio::awaitable<void> wait_for_connection_status_2();

}  // namespace kestro::controlplane
