#pragma once

// Hands the event that the chain built (the context's `event`) to the event queue as compact JSON
// text, and goes on: the dispatch task sends it later. The context keeps its event. The text
// never reaches a log line, since events carry request data.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/event_sending/event_queuing.hpp"
#include "kestro/proxy/filter_chain.hpp"

namespace kestro::proxy::protocols::shared::filters {

// Holds only a queue handle: one object serves the request and the response chains.
class EventSender final : public Filter {
 public:
  explicit EventSender(std::shared_ptr<event_sending::EventQueuing> queue);

  // The filter over the process-wide event queue.
  static EventSender& shared_instance();

  boost::asio::awaitable<void> process(BaseContext& context,
                                       http::WorkloadMessage& message) override;
  // At once for a written event bound for the engine's own queue, which never makes a producer
  // wait; other queues and raw events take the awaited path.
  bool process_at_once(BaseContext& context, http::WorkloadMessage& message) override;

  const std::shared_ptr<event_sending::EventQueuing>& queue() const { return queue_; }

 private:
  std::shared_ptr<event_sending::EventQueuing> queue_;
  // queue_ itself when it is the engine's own queue type, else null.
  const event_sending::EventQueue* own_queue_;
};

}  // namespace kestro::proxy::protocols::shared::filters
