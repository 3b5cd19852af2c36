#pragma once

// How producers of access events hand them over: one compact JSON text per event, queued and
// forgotten. Nothing here reaches the control plane on the producer's path.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace kestro::proxy::event_sending {

class EventQueuing {
 public:
  virtual ~EventQueuing() = default;
  // Appends the texts, in order, unless the queue is over its limit (then all are dropped).
  virtual boost::asio::awaitable<void> queue_events(std::vector<std::string> events) = 0;
  // Appends the text unless the queue is over its limit.
  virtual boost::asio::awaitable<void> queue_event(std::string event) = 0;
};

}  // namespace kestro::proxy::event_sending
