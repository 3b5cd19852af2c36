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

namespace detail {
boost::asio::awaitable<void> queue_each(event_sending::EventQueuing& queue,
                                        controlplane::QueuedEvents events) {
  for (const auto event : events) co_await queue.queue_event(std::string(event.text()));
}
}  // namespace detail

EventSender::EventSender(std::shared_ptr<event_sending::EventQueuing> queue,
                         shared::EventSources sources)
    : queue_(std::move(queue)),
      direct_(dynamic_cast<const event_sending::EventQueue*>(queue_.get())),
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
  if (request || response) {
    // The engine's queue takes it straight into this worker's list, which never makes a
    // producer wait.
    std::optional<core::Error> failure;
    auto work = write_events(
        direct_, *queue_,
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
    if (work.valid()) return StepResult::Wait(std::move(work));
    return StepResult::Continue();
  }
  KESTRO_DEBUG(kBuilderTarget, "EventBuilder filter end.");
  KESTRO_DEBUG(kTarget, "EventSender filter start.");
  KESTRO_DEBUG(kTarget, "EventSender filter end.");
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
