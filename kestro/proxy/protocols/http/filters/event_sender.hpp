#pragma once

// Writes the access event of the message the running chain handles in the form a report carries,
// and hands it to the event queue: the request event in the request chain, the response event
// in the response chain. An answer the engine produced itself in the request chain gets no
// request event; the response chain reports it. The dispatch task sends the events later; their
// text never reaches a log line, since events carry request data.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "kestro/controlplane/commands.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/event_sending/event_queuing.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no per-request state: one object serves the request and the response chains.
class EventSender final : public Filter {
 public:
  explicit EventSender(std::shared_ptr<event_sending::EventQueuing> queue,
                       shared::EventSources sources = {});

  // The step over the process-wide event queue, the system clock and the CSPRNG.
  static EventSender& shared_instance();

  // Waits only for a queue other than the engine's own type, which never makes a producer wait.
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

  const std::shared_ptr<event_sending::EventQueuing>& queue() const { return queue_; }

 private:
  boost::asio::awaitable<void> queue_awaited(controlplane::WrittenEvent event) const;

  std::shared_ptr<event_sending::EventQueuing> queue_;
  // queue_ itself when it is the engine's own queue type, else null.
  const event_sending::EventQueue* own_queue_;
  shared::EventSources sources_;
};

}  // namespace kestro::proxy::protocols::http::filters
