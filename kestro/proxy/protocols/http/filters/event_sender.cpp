#include "kestro/proxy/protocols/http/filters/event_sender.hpp"

#include <optional>
#include <utility>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/filters/events_builder.hpp"

namespace kestro::proxy::protocols::http::filters {

namespace {
// The building and the queueing keep the targets they had as two filters.
constexpr std::string_view kBuilderTarget =
    "kestro_proxy::protocols::http::filters::events_builder";
constexpr std::string_view kTarget = "kestro_proxy::protocols::shared::filters::event_sender";

void log_build_failure(const core::Error& error) {
  // Only a context built outside a served connection lacks the client address.
  KESTRO_ERROR(kBuilderTarget, "Could not build the access event: {}", error.message());
}
}  // namespace

EventSender::EventSender(std::shared_ptr<event_sending::EventQueuing> queue,
                         shared::EventSources sources)
    : queue_(std::move(queue)),
      own_queue_(dynamic_cast<const event_sending::EventQueue*>(queue_.get())),
      sources_(std::move(sources)) {}

EventSender& EventSender::shared_instance() {
  // Never destroyed: connection tasks may still run while the process exits.
  static auto* instance = new EventSender(event_sending::global_event_queuing());
  return *instance;
}

StepResult EventSender::process(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kBuilderTarget, "EventBuilder filter start.");
  const bool request = message.request.has_value();
  const bool response = !request && message.response && !context.response_produced;
  if (own_queue_ != nullptr && (request || response)) {
    // Written straight into this worker's list of the engine's queue, which never makes a
    // producer wait.
    std::optional<core::Error> failure;
    own_queue_->write_events_now(
        [&](controlplane::QueuedEvents& events) {
          auto written =
              request ? write_request_event_to(events, context, sources_)
                      : write_response_event_to(events, context, *message.response, sources_);
          if (!written) failure = std::move(written).error();
          return written.has_value();
        },
        [](std::size_t bytes) {
          KESTRO_DEBUG(kBuilderTarget, "EventBuilder filter end.");
          KESTRO_DEBUG(kTarget, "EventSender filter start.");
          KESTRO_DEBUG(kTarget, "Event to log: {} bytes", bytes);
        });
    if (failure) {
      log_build_failure(*failure);
      KESTRO_DEBUG(kBuilderTarget, "EventBuilder filter end.");
      KESTRO_DEBUG(kTarget, "EventSender filter start.");
    }
    KESTRO_DEBUG(kTarget, "EventSender filter end.");
    return StepResult::Continue();
  }
  std::optional<core::Result<controlplane::WrittenEvent>> written;
  if (request) {
    written = write_request_event(context, sources_);
  } else if (response) {
    written = write_response_event(context, *message.response, sources_);
  }
  if (written && !*written) log_build_failure(written->error());
  KESTRO_DEBUG(kBuilderTarget, "EventBuilder filter end.");

  KESTRO_DEBUG(kTarget, "EventSender filter start.");
  if (written && *written) {
    controlplane::WrittenEvent event = std::move(**written);
    KESTRO_DEBUG(kTarget, "Event to log: {} bytes", event.text().size());
    return StepResult::Wait(queue_awaited(std::move(event)));
  }
  KESTRO_DEBUG(kTarget, "EventSender filter end.");
  return StepResult::Continue();
}

boost::asio::awaitable<void> EventSender::queue_awaited(controlplane::WrittenEvent event) const {
  co_await queue_->queue_written_event(std::move(event));
  KESTRO_DEBUG(kTarget, "EventSender filter end.");
}

}  // namespace kestro::proxy::protocols::http::filters
