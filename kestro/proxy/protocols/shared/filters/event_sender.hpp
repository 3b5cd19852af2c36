#pragma once

// Hands the event that the chain built (the context's `event`) to the event queue as compact JSON
// text, and goes on: the dispatch task sends it later. The context keeps its event. The text
// never reaches a log line, since events carry request data.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "kestro/proxy/event_sending/event_queuing.hpp"
#include "kestro/proxy/filter_chain.hpp"

namespace kestro::proxy::protocols::shared::filters {

// Holds only a queue handle: one object serves the request and the response chains.
class EventSender final : public Filter {
 public:
  explicit EventSender(std::shared_ptr<event_sending::EventQueuing> queue)
      : queue_(std::move(queue)) {}

  // The filter over the process-wide event queue.
  static EventSender& shared_instance();

  boost::asio::awaitable<void> process(BaseContext& context,
                                       http::WorkloadMessage& message) override;

  const std::shared_ptr<event_sending::EventQueuing>& queue() const { return queue_; }

 private:
  std::shared_ptr<event_sending::EventQueuing> queue_;
};

}  // namespace kestro::proxy::protocols::shared::filters
