#pragma once

// Test-only support for exact access-event texts: a random source whose output is known, so
// that event and connection IDs are, a directive that fills every workload field, and an event
// as the engine's writer writes it.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "kestro/core/random.hpp"
#include "kestro/core/result.hpp"
#include "kestro/directive/directive.hpp"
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

// The engine writer's event for connection "c-1" from 10.0.0.1:1.
inline core::Result<controlplane::WrittenEvent> written_event() {
  BaseContext context;
  context.connection_id = "c-1";
  context.client_socket_addr =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 1);
  EventReadyTexts ready;
  context.event_ready_texts = &ready;
  return EventWriter::write(context, {}, {});
}

}  // namespace kestro::proxy::protocols::shared::testing
