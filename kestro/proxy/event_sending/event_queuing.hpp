#pragma once

// How producers of access events hand them over: one compact JSON text per event, queued and
// forgotten. Nothing here reaches the control plane on the producer's path.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "kestro/controlplane/commands.hpp"
#include "kestro/core/async_mutex.hpp"

namespace kestro::proxy::event_sending {

class EventQueuing {
 public:
  virtual ~EventQueuing() = default;
  // Appends the texts, in order, unless the queue is over its limit (then all are dropped).
  virtual boost::asio::awaitable<void> queue_events(std::vector<std::string> events) = 0;
  // Appends the text unless the queue is over its limit.
  virtual boost::asio::awaitable<void> queue_event(std::string event) = 0;
  // The same for an event the engine's event writer wrote, which the report then takes as it is.
  // By default, its text through queue_event.
  virtual boost::asio::awaitable<void> queue_written_event(controlplane::WrittenEvent event);
};

// Takes every event and drops it, silently.
class DiscardingEventQueue final : public EventQueuing {
 public:
  boost::asio::awaitable<void> queue_events(std::vector<std::string> events) override;
  boost::asio::awaitable<void> queue_event(std::string event) override;
  boost::asio::awaitable<void> queue_written_event(controlplane::WrittenEvent event) override;
};

// Serialises the calls into another implementation: each call holds an asynchronous mutex for
// the forwarded call. Copies share the inner implementation and the mutex.
class GuardedEventQueuing final : public EventQueuing {
 public:
  explicit GuardedEventQueuing(std::shared_ptr<EventQueuing> inner)
      : shared_(std::make_shared<Shared>(std::move(inner))) {}

  boost::asio::awaitable<void> queue_events(std::vector<std::string> events) override;
  boost::asio::awaitable<void> queue_event(std::string event) override;
  boost::asio::awaitable<void> queue_written_event(controlplane::WrittenEvent event) override;

 private:
  struct Shared {
    explicit Shared(std::shared_ptr<EventQueuing> i) : inner(std::move(i)) {}
    std::shared_ptr<EventQueuing> inner;
    core::AsyncMutex mutex;
  };
  std::shared_ptr<Shared> shared_;
};

// An awaitable that completes at once (for test doubles' answers).
boost::asio::awaitable<void> event_queued();

}  // namespace kestro::proxy::event_sending
