#include "kestro/proxy/event_sending/event_queuing.hpp"

namespace kestro::proxy::event_sending {

boost::asio::awaitable<void> EventQueuing::queue_written_event(controlplane::WrittenEvent event) {
  co_await queue_event(std::move(event).take_text());
}

boost::asio::awaitable<void> DiscardingEventQueue::queue_written_event(controlplane::WrittenEvent) {
  co_return;
}

boost::asio::awaitable<void> DiscardingEventQueue::queue_events(std::vector<std::string>) {
  co_return;
}

boost::asio::awaitable<void> DiscardingEventQueue::queue_event(std::string) { co_return; }

boost::asio::awaitable<void> GuardedEventQueuing::queue_events(std::vector<std::string> events) {
  auto shared = shared_;
  auto guard = co_await shared->mutex.lock();
  co_await shared->inner->queue_events(std::move(events));
}

boost::asio::awaitable<void> GuardedEventQueuing::queue_event(std::string event) {
  auto shared = shared_;
  auto guard = co_await shared->mutex.lock();
  co_await shared->inner->queue_event(std::move(event));
}

boost::asio::awaitable<void> GuardedEventQueuing::queue_written_event(
    controlplane::WrittenEvent event) {
  auto shared = shared_;
  auto guard = co_await shared->mutex.lock();
  co_await shared->inner->queue_written_event(std::move(event));
}

boost::asio::awaitable<void> event_queued() { co_return; }

}  // namespace kestro::proxy::event_sending
