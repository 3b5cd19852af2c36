#pragma once

// Writes the access event of the message the running chain handles in the form a report carries,
// and hands it to the connection's event queue: the request event in the request chain, the
// response event in the response chain. An answer the engine produced itself in the request chain
// gets no request event; the response chain reports it. The dispatch task sends the events later;
// their text never reaches a log line, since events carry request data.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "kestro/controlplane/commands.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/event_sending/event_queuing.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"

namespace kestro::proxy::protocols::http::filters {

namespace detail {
// Queues each of `events`, in order, through `queue`'s queue_event.
boost::asio::awaitable<void> queue_each(event_sending::EventQueuing& queue,
                                        controlplane::QueuedEvents events);
}  // namespace detail

// Has `write` (bool(controlplane::QueuedEvents&), false when it wrote nothing) write a producer's
// events for `queue`, and `written(bytes)` told the bytes of text written, as
// EventQueue::write_events_now does. `direct` is `queue` when that is an EventQueue: the events are
// then written straight into this worker's list, and no work is returned. Any other queue gets
// them through queue_event, in the work returned, which the caller awaits.
template <class Write, class Written>
boost::asio::awaitable<void> write_events(const event_sending::EventQueue* direct,
                                          event_sending::EventQueuing& queue, Write&& write,
                                          Written&& written) {
  if (direct != nullptr) {
    direct->write_events_now(write, written);
    return {};
  }
  controlplane::QueuedEvents events;
  if (!write(events)) return {};
  written(events.text_bytes());
  return detail::queue_each(queue, std::move(events));
}

// Holds no per-request state: one object serves the request and the response chains.
class EventSender final : public Filter {
 public:
  // `queue`: the connection's event queue.
  explicit EventSender(std::shared_ptr<event_sending::EventQueuing> queue,
                       shared::EventSources sources = {});

  // The step over the process-wide event queue, the system clock and the CSPRNG.
  static EventSender& shared_instance();

  // Waits only for a queue other than the engine's: the engine's EventQueue has the event written
  // straight into this worker's list.
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  std::shared_ptr<event_sending::EventQueuing> queue_;
  // `queue_` when it is an EventQueue, else null.
  const event_sending::EventQueue* direct_;
  shared::EventSources sources_;
};

}  // namespace kestro::proxy::protocols::http::filters
