#pragma once

// Test-only support for exact access-event texts: a random source whose output is known, so
// that event and connection IDs are, a directive that fills every workload field, and an event
// as the engine's writer writes it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kestro/controlplane/commands.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/random.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/shared/event_ready_texts.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"

namespace kestro::proxy::protocols::shared::testing {

// Bytes 0, 1, 2, … across calls, so the n-th UUID is known.
class CountingRandom final : public core::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

// Policy "policy-7" in resource set "rs-3", client workload cw-1 "billing", server workload sw-2
// named `server_name`.
inline directive::AgentProxyDirective full_directive(std::string server_name) {
  directive::AgentProxyDirective d;
  d.version = "1";
  d.id = "policy-7";
  d.resource_set_id = "rs-3";
  d.client_workload = directive::ClientWorkload{"cw-1", "billing", false};
  d.server_workload.id = "sw-2";
  d.server_workload.name = std::move(server_name);
  return d;
}

// Writes the engine writer's event for connection "c-1" from 10.0.0.1:1 at the end of `events`,
// with a fixed time and ID, so that every such event has the same text; false, writing nothing,
// if the writer refused the context.
inline bool write_event_to(controlplane::QueuedEvents& events) {
  BaseContext context;
  context.connection_id = "c-1";
  context.client_socket_addr =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 1);
  EventReadyTexts ready;
  context.event_ready_texts = &ready;
  const EventSources sources{std::make_shared<core::ManualClock>(),
                             std::make_shared<CountingRandom>()};
  return EventWriter::write_to(events, context, {}, sources).has_value();
}

// The text of that event; empty if it could not be written.
inline std::string written_event_text() {
  controlplane::QueuedEvents events;
  if (!write_event_to(events)) return {};
  return std::string(events[0].text());
}

// That event written into `queue` on the thread that runs the task, as the engine's event step
// writes into its worker's list.
boost::asio::awaitable<void> queue_written_event(event_sending::EventQueue queue);

}  // namespace kestro::proxy::protocols::shared::testing
