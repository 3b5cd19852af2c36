#pragma once

// What tests read of an event queue besides its operations: the texts it holds and whether it is
// over a bound. Found by argument-dependent lookup: queued_texts(queue), is_over_bound(queue).

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "kestro/proxy/event_sending/event_queue.hpp"

namespace kestro::proxy::event_sending {

// A copy of the queued texts, in the order batches would take them: those put back after failed
// reports first, then the threads' lists from the one the next batch is taken from.
boost::asio::awaitable<std::vector<std::string>> queued_texts(const EventQueue& queue);

// Whether the queue holds strictly more texts than its limit, or more bytes of text than its
// byte limit.
boost::asio::awaitable<bool> is_over_bound(const EventQueue& queue);

}  // namespace kestro::proxy::event_sending
