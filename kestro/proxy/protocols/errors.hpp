#pragma once

// Access events for failures of the protocol layer that no request chain reports, such as a
// tunnel whose TLS could not be decrypted. Log target kestro_proxy::protocols::errors.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "kestro/controlplane/events.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/proxy/event_sending/event_queuing.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols {

// A fresh context for the failure: a new connection ID, the host, the client's address, the
// message with Error severity (or the severity of the directive's own error) and `result`; the
// application protocol is the directive endpoint's.
shared::BaseContext new_error_context(const boost::asio::ip::tcp::endpoint& client_socket_addr,
                                      std::uint16_t proxy_port, std::string host,
                                      const directive::AgentProxyDirective& directive,
                                      controlplane::EventResult result, std::string message);

// Builds the context's event now (no direction) and queues its compact text.
boost::asio::awaitable<void> log_error_event(const shared::BaseContext& context,
                                             event_sending::EventQueuing& queue);

}  // namespace kestro::proxy::protocols
