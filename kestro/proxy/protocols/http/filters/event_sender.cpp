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

EventSender::EventSender(std::shared_ptr<event_sending::EventQueue> queue,
                         shared::EventSources sources)
    : queue_(std::move(queue)), sources_(std::move(sources)) {}

EventSender& EventSender::shared_instance() {
  // Never destroyed: connection tasks may still run while the process exits.
  static auto* instance = new EventSender(
      std::make_shared<event_sending::EventQueue>(event_sending::global_event_queue()));
  return *instance;
}

StepResult EventSender::process(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kBuilderTarget, "EventBuilder filter start.");
  const bool request = message.request.has_value();
  const bool response = !request && message.response && !context.response_produced;
  if (request || response) {
    // Written straight into this worker's list of the queue, which never makes a producer wait.
    std::optional<core::Error> failure;
    queue_->write_events_now(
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
  KESTRO_DEBUG(kBuilderTarget, "EventBuilder filter end.");
  KESTRO_DEBUG(kTarget, "EventSender filter start.");
  KESTRO_DEBUG(kTarget, "EventSender filter end.");
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
