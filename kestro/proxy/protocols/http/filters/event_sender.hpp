#pragma once

// Writes the access event of the message the running chain handles in the form a report carries,
// and hands it to the event queue: the request event in the request chain, the response event
// in the response chain. An answer the engine produced itself in the request chain gets no
// request event; the response chain reports it. The dispatch task sends the events later; their
// text never reaches a log line, since events carry request data.

#include <memory>

#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no per-request state: one object serves the request and the response chains.
class EventSender final : public Filter {
 public:
  explicit EventSender(std::shared_ptr<event_sending::EventQueue> queue,
                       shared::EventSources sources = {});

  // The step over the process-wide event queue, the system clock and the CSPRNG.
  static EventSender& shared_instance();

  // Never waits: the event is written straight into this worker's list of the queue.
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  std::shared_ptr<event_sending::EventQueue> queue_;
  shared::EventSources sources_;
};

}  // namespace kestro::proxy::protocols::http::filters
