#include "kestro/proxy/protocols/shared/filters/event_sender.hpp"

#include <string>

#include "kestro/controlplane/events.hpp"
#include "kestro/core/log.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"

namespace kestro::proxy::protocols::shared::filters {

namespace {
constexpr std::string_view kTarget = "kestro_proxy::protocols::shared::filters::event_sender";
}  // namespace

EventSender::EventSender(std::shared_ptr<event_sending::EventQueuing> queue)
    : queue_(std::move(queue)),
      own_queue_(dynamic_cast<const event_sending::EventQueue*>(queue_.get())) {}

EventSender& EventSender::shared_instance() {
  // Never destroyed: connection tasks may still run while the process exits.
  static auto* instance = new EventSender(event_sending::global_event_queuing());
  return *instance;
}

boost::asio::awaitable<void> EventSender::process(BaseContext& context, http::WorkloadMessage&) {
  KESTRO_DEBUG(kTarget, "EventSender filter start.");
  if (context.written_event) {
    // Nothing reads the slot after this filter, and the next chain's reset empties it: the text
    // moves on rather than being copied.
    controlplane::WrittenEvent event = std::move(*context.written_event);
    context.written_event.reset();
    KESTRO_DEBUG(kTarget, "Event to log: {} bytes", event.text().size());
    co_await queue_->queue_written_event(std::move(event));
  } else if (context.event) {
    std::string text = controlplane::event_compact_text(*context.event);
    // The text may carry request data: its size is all the record shows.
    KESTRO_DEBUG(kTarget, "Event to log: {} bytes", text.size());
    co_await queue_->queue_event(std::move(text));
  }
  KESTRO_DEBUG(kTarget, "EventSender filter end.");
}

bool EventSender::process_at_once(BaseContext& context, http::WorkloadMessage& /*message*/) {
  if (context.written_event ? own_queue_ == nullptr : context.event.has_value()) return false;
  KESTRO_DEBUG(kTarget, "EventSender filter start.");
  if (context.written_event) {
    controlplane::WrittenEvent event = std::move(*context.written_event);
    context.written_event.reset();
    KESTRO_DEBUG(kTarget, "Event to log: {} bytes", event.text().size());
    own_queue_->queue_written_event_now(std::move(event));
  }
  KESTRO_DEBUG(kTarget, "EventSender filter end.");
  return true;
}

}  // namespace kestro::proxy::protocols::shared::filters
