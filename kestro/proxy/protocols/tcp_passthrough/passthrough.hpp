#pragma once

// TCP passthrough: a tunnel that is not decrypted carries its bytes to the server workload
// unchanged. The run resolves the tunnel's target, turns the directive outcome into the reason
// and severity of its access events, refuses a connection back into the proxy, names the
// application protocol it recognises from the first bytes, connects, and copies both ways until
// both directions have ended, with a "tcp.open" and a "tcp.close" event.
//
// Log target kestro_proxy::protocols::tcp_passthrough.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/controlplane/events.hpp"
#include "kestro/proxy/dns_forward_lookup.hpp"
#include "kestro/proxy/event_sending/event_queuing.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"
#include "kestro/proxy/protocols/shared/server_workload_connection.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/protocols/shared/tunnel_stop.hpp"
#include "kestro/proxy/protocols/tcp_passthrough/strategies.hpp"
#include "kestro/proxy/resolvers/directive.hpp"

namespace kestro::proxy::protocols::tcp_passthrough {

enum class TcpEventKind : std::uint8_t { Open = 0, Close = 1 };

// "open" or "close".
std::string_view tcp_event_kind_text(TcpEventKind kind);

// Where a tunnel goes, as its CONNECT request named it.
struct TunnelTarget {
  // A host, not authority text: an IPv6 address without brackets ("::1").
  std::string host;
  boost::asio::ip::tcp::endpoint client_socket_addr;
  std::uint16_t port = 0;
};

// The target as an authority, "host:port", an IPv6 address in brackets ("[::1]:9443").
std::string tunnel_target_text(const TunnelTarget& target);

// What a run reads of its surroundings; the defaults are the process's own.
struct PassthroughEnvironment {
  // None: the process-wide event queue.
  std::shared_ptr<event_sending::EventQueuing> event_queue;
  shared::EventSources sources;
  // How the owner of the connections ends the tunnel early; none: only its peers end it. A stop
  // before the server workload is reached ends the run without a further event; one while the
  // bytes flow ends both directions and queues "tcp.close" as for an ordinary end.
  std::shared_ptr<shared::TunnelStop> stop;
};

// Serves one tunnel until both directions have ended (or one failed). Never fails toward the
// caller: every outcome shows in the log and in the access events.
boost::asio::awaitable<void> run_tcp_passthrough(
    resolvers::DirectiveResult directive_outcome, TunnelTarget target,
    std::shared_ptr<const DnsForwardLookup> lookup, shared::ProxyStream client,
    std::shared_ptr<const shared::ServerWorkloadConnecting> connector, std::uint16_t proxy_port,
    PassthroughEnvironment environment = {});

// The connection's context: the directive when the outcome is one, a fresh connection ID, the
// addresses and the 15-second connect time-out; nothing of an HTTP request.
shared::BaseContext new_tcp_context(const resolvers::DirectiveResult& directive_outcome,
                                    const boost::asio::ip::tcp::endpoint& client_socket_addr,
                                    const boost::asio::ip::tcp::endpoint& server_workload_addr,
                                    std::uint16_t proxy_port, std::string server_workload_host,
                                    core::RandomSource& random);

// The connection's "tcp.open" or "tcp.close" access event, with `timestamp` and `event_id` (empty:
// taken when it is queued). Its reason is the context's error message alone, its result always
// Passthrough.
controlplane::AccessEvent build_tcp_event(const shared::BaseContext& context, std::string timestamp,
                                          TcpEventKind kind, std::string event_id,
                                          std::optional<IdentifiedProtocol> protocol);

// Builds the event, stamps it now (time stamp and ID from `sources`) and queues its compact text.
boost::asio::awaitable<void> queue_tcp_event(const shared::BaseContext& context,
                                             event_sending::EventQueuing& queue,
                                             std::optional<IdentifiedProtocol> protocol,
                                             TcpEventKind kind,
                                             const shared::EventSources& sources = {});

}  // namespace kestro::proxy::protocols::tcp_passthrough
