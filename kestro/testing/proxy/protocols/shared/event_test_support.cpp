#include "kestro/testing/proxy/protocols/shared/event_test_support.hpp"

namespace kestro::proxy::protocols::shared::testing {

boost::asio::awaitable<void> queue_written_event(event_sending::EventQueue queue) {
  queue.write_events_now([](controlplane::QueuedEvents& events) { return write_event_to(events); },
                         [](std::size_t) {});
  co_return;
}

}  // namespace kestro::proxy::protocols::shared::testing
