#include "kestro/proxy/protocols/tcp_passthrough/passthrough.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <utility>

#include "kestro/controlplane/events.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/net/ip_address.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/shared/connection_to_self.hpp"
#include "kestro/proxy/protocols/tcp_passthrough/protocol_identification.hpp"

namespace kestro::proxy::protocols::tcp_passthrough {

namespace asio = boost::asio;
using asio::ip::tcp;
using directive::EventSeverity;
using resolvers::ResolverError;
using shared::ProxyStream;

namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::tcp_passthrough";
constexpr std::string_view kConnectTarget = "kestro_proxy::protocols::http::connect";
// A direction's piece: one read and one write move up to this much. Below the size at which the
// allocator maps memory of its own, so that taking and releasing it costs no system call.
constexpr std::size_t kCopyBuffer = 64 * 1024;

// "1.2.3.4:80" or "[2001:db8::1]:443".
std::string socket_address_text(const tcp::endpoint& address) {
  const std::string ip = net::ip_address_text(address.address());
  const std::string port = std::to_string(address.port());
  return address.address().is_v6() ? "[" + ip + "]:" + port : ip + ":" + port;
}

// The address the connection goes to: the resolved IP, with the directive endpoint's port when
// the directive names one.
tcp::endpoint server_address(const resolvers::DirectiveResult& outcome,
                             const tcp::endpoint& resolved) {
  if (outcome && outcome->server_workload.service_endpoint) {
    return tcp::endpoint(resolved.address(), outcome->server_workload.service_endpoint->port);
  }
  return resolved;
}

// Both directions of a connection, as plain asynchronous operations on the connection's strand:
// an idle direction is one pending readiness wait, with no buffer and no coroutine frame. Each
// direction waits until its source is readable, then moves what is there in pieces of up to
// 64 KiB (one read and one write each) until the source has nothing more, and releases its
// buffer. A source that ends shuts down the sending side of the other stream, and the other
// direction goes on; the first error closes both streams, which ends the other direction too.
class Pump {
 public:
  Pump(IdentifiedStream& client, IdentifiedStream& server)
      : directions_{Direction{client, server}, Direction{server, client}},
        client_(client),
        server_(server) {}

  // Starts both directions; `done` is cancelled once both have ended.
  void start(asio::steady_timer& done) {
    done_ = &done;
    drain(directions_[0]);
    drain(directions_[1]);
  }

  bool ended() const { return directions_[0].ended && directions_[1].ended; }

  // Ends both directions at once, for a stop of the host: what their aborted operations report
  // is no failure of either peer.
  void stop() {
    if (ended() || failure_) return;
    stopped_ = true;
    client_.stream().close();
    server_.stream().close();
  }
  bool stopped() const { return stopped_; }

  const std::optional<std::string>& failure() const { return failure_; }

 private:
  struct Direction {
    IdentifiedStream& from;
    IdentifiedStream& to;
    std::unique_ptr<char[]> buffer;
    bool ended = false;
  };

  // Moves what `from` holds now; waits for more when it holds nothing.
  void drain(Direction& d) {
    if (failure_) return end(d);
    if (!d.buffer) d.buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    boost::system::error_code ec;
    const std::size_t n = d.from.read_available(asio::buffer(d.buffer.get(), kCopyBuffer), ec);
    if (ec == asio::error::eof) {
      d.to.stream().shutdown_transport_send();
      return end(d);
    }
    if (ec) return fail(d, ec);
    if (n == 0) {
      d.buffer.reset();
      d.from.stream().async_wait_transport_readable([this, &d](boost::system::error_code ec) {
        if (ec) return fail(d, ec);
        drain(d);
      });
      return;
    }
    asio::async_write(d.to, asio::buffer(d.buffer.get(), n),
                      [this, &d](boost::system::error_code ec, std::size_t) {
                        if (ec) return fail(d, ec);
                        drain(d);
                      });
  }

  void fail(Direction& d, const boost::system::error_code& ec) {
    // The other direction's abort, caused by the first failure, is no failure of its own.
    if (!failure_ && !stopped_) {
      failure_ = ec.message();
      client_.stream().close();
      server_.stream().close();
    }
    end(d);
  }

  void end(Direction& d) {
    d.buffer.reset();
    d.ended = true;
    if (directions_[0].ended && directions_[1].ended && done_ != nullptr) {
      std::exchange(done_, nullptr)->cancel();
    }
  }

  std::array<Direction, 2> directions_;
  IdentifiedStream& client_;
  IdentifiedStream& server_;
  std::optional<std::string> failure_;
  bool stopped_ = false;
  asio::steady_timer* done_ = nullptr;
};

// Stamps the event now and queues its compact text.
asio::awaitable<void> queue_access_event(controlplane::AccessEvent event,
                                         event_sending::EventQueuing& queue,
                                         const shared::EventSources& sources) {
  event.timestamp = shared::event_timestamp(sources.clock->system_now());
  event.event_id = core::uuid_v4(*sources.random);
  std::string text = controlplane::event_compact_text(event);
  // Addresses, identifiers and the reason: nothing of the tunnelled bytes.
  KESTRO_DEBUG(kTarget, "Event to log: {}", text);
  co_await queue.queue_event(std::move(text));
}

struct Inputs {
  resolvers::DirectiveResult directive_outcome;
  TunnelTarget target;
  std::shared_ptr<const DnsForwardLookup> lookup;
  ProxyStream client;
  std::shared_ptr<const shared::ServerWorkloadConnecting> connector;
  std::uint16_t proxy_port;
  PassthroughEnvironment environment;
};

// What a connection keeps while its bytes flow: its two streams and its close event, ready but
// for the time stamp, the ID and a failure. The context and the directive are gone by then, so
// an idle connection costs little more than its sockets.
struct Copying {
  IdentifiedStream client;
  IdentifiedStream server;
  controlplane::AccessEvent close_event;
  std::shared_ptr<event_sending::EventQueuing> queue;
  shared::EventSources sources;
  std::shared_ptr<shared::TunnelStop> stop;
};

// Turns the tunnel's keepalive on for one side; a socket that refuses it still carries the bytes.
void keep_alive(ProxyStream& stream, std::string_view side) {
  if (const auto ec = stream.set_keepalive()) {
    KESTRO_WARN(kTarget, "Unable to turn on TCP keepalive toward the {}: {}", side, ec.message());
  }
}

std::shared_ptr<event_sending::EventQueuing> queue_of(const PassthroughEnvironment& environment) {
  return environment.event_queue ? environment.event_queue : event_sending::global_event_queuing();
}

}  // namespace

std::string tunnel_target_text(const TunnelTarget& target) {
  const std::string_view host = target.host;
  const bool bare_ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string text = bare_ipv6 ? "[" + target.host + "]" : target.host;
  return text + ":" + std::to_string(target.port);
}

std::string_view tcp_event_kind_text(TcpEventKind kind) {
  return kind == TcpEventKind::Open ? "open" : "close";
}

shared::BaseContext new_tcp_context(const resolvers::DirectiveResult& directive_outcome,
                                    const tcp::endpoint& client_socket_addr,
                                    const tcp::endpoint& server_workload_addr,
                                    std::uint16_t proxy_port, std::string server_workload_host,
                                    core::RandomSource& random) {
  shared::BaseContext context;
  if (directive_outcome) context.directive = *directive_outcome;
  context.connection_id = core::uuid_v4(random);
  context.server_workload_host = std::move(server_workload_host);
  context.server_workload_addr = server_workload_addr;
  context.client_socket_addr = client_socket_addr;
  context.proxy_port = proxy_port;
  context.connection_timeout = shared::ConnectionTimeout{15};
  context.application_protocol = shared::ApplicationProtocol::Unspecified;
  return context;
}

controlplane::AccessEvent build_tcp_event(const shared::BaseContext& context, std::string timestamp,
                                          TcpEventKind kind, std::string event_id,
                                          std::optional<IdentifiedProtocol> protocol) {
  controlplane::AccessEvent event;
  event.timestamp = std::move(timestamp);
  event.event_id = std::move(event_id);
  event.event_type = "tcp." + std::string(tcp_event_kind_text(kind));
  event.connection_id = context.connection_id;
  if (const auto& directive = context.directive) {
    event.policy_id = directive->id;
    event.resource_set_id = directive->resource_set_id;
    if (directive->client_workload) {
      event.client = controlplane::EventWorkload{directive->client_workload->id,
                                                 directive->client_workload->name};
    }
    event.server =
        controlplane::EventWorkload{directive->server_workload.id, directive->server_workload.name};
  }
  if (protocol) event.identified_protocol = std::string(identified_protocol_name(*protocol));
  event.severity = context.event_severity;
  if (context.client_socket_addr) event.client_addr = *context.client_socket_addr;
  event.server_workload_host = context.server_workload_host;
  event.server_addr = context.server_workload_addr;
  event.proxy_port = context.proxy_port;
  event.result = controlplane::EventResult::Passthrough;
  event.reason = context.error_message;
  return event;
}

asio::awaitable<void> queue_tcp_event(const shared::BaseContext& context,
                                      event_sending::EventQueuing& queue,
                                      std::optional<IdentifiedProtocol> protocol, TcpEventKind kind,
                                      const shared::EventSources& sources) {
  co_await queue_access_event(build_tcp_event(context, {}, kind, {}, protocol), queue, sources);
}

namespace {

// Everything up to the open event: resolution, the directive outcome, the loop check,
// identification and the connect. None when the run ends there.
asio::awaitable<std::optional<Copying>> prepare(std::unique_ptr<Inputs> in) {
  const auto& outcome = in->directive_outcome;
  auto resolved = co_await in->lookup->resolve(tunnel_target_text(in->target));
  if (!resolved) {
    KESTRO_ERROR(kConnectTarget,
                 "Unable to resolve server workload hostname. Terminating connection. Error: {}",
                 resolved.error().message());
    co_return std::nullopt;
  }
  const tcp::endpoint server_addr = server_address(outcome, *resolved);
  auto context = new_tcp_context(outcome, in->target.client_socket_addr, server_addr,
                                 in->proxy_port, in->target.host, *in->environment.sources.random);
  auto queue = queue_of(in->environment);
  const auto& sources = in->environment.sources;

  // Outcomes that still let the bytes through: the condition travels with the events.
  std::optional<std::pair<std::string, EventSeverity>> passing_error;
  if (!outcome) {
    const ResolverError& error = outcome.error();
    if (error.kind() == ResolverError::Kind::DirectiveHostMismatch) {
      passing_error.emplace(error.message(), EventSeverity::kError);
    } else if (error.kind() == ResolverError::Kind::CannotGetDirective) {
      passing_error.emplace("Unable to retrieve directive: " + error.message() + ".",
                            EventSeverity::kWarning);
    }
  } else if (outcome->error) {
    passing_error.emplace(outcome->error->message, outcome->error->severity);
  }
  if (passing_error) {
    context.set_error(std::move(passing_error->first), passing_error->second);
    co_await queue_tcp_event(context, *queue, std::nullopt, TcpEventKind::Open, sources);
  }

  if (!outcome && (outcome.error().kind() == ResolverError::Kind::CannotParseDirective ||
                   outcome.error().kind() == ResolverError::Kind::CannotGetCredential)) {
    const std::string& message = outcome.error().message();
    context.set_error(message, EventSeverity::kError);
    co_await queue_tcp_event(context, *queue, std::nullopt, TcpEventKind::Open, sources);
    KESTRO_WARN(kTarget, "{}", message);
    KESTRO_WARN(kTarget, "Terminating connection.");
    co_return std::nullopt;
  }

  if (shared::is_connection_to_self(server_addr)) {
    constexpr std::string_view kLoop = "Agent Proxy not allowed to connect to itself.";
    context.set_error(std::string(kLoop), EventSeverity::kError);
    co_await queue_tcp_event(context, *queue, std::nullopt, TcpEventKind::Open, sources);
    KESTRO_WARN(kTarget, "{}", kLoop);
    KESTRO_WARN(kTarget, "Terminating connection.");
    co_return std::nullopt;
  }

  // A tunnel may be silent for hours, so silence alone ends neither side: the keepalive probes
  // find a peer that vanished without a word, and its end then ends the tunnel.
  keep_alive(in->client, "client workload");
  ProtocolIdentifier client_identifier(std::move(in->client));
  std::optional<IdentifiedProtocol> protocol =
      client_identifier.identify_protocol(ClientSideStrategies());

  std::optional<core::Result<std::unique_ptr<shared::ServerWorkloadConnection>>> connected;
  const auto connect = [](const shared::ServerWorkloadConnecting& connector, std::string address,
                          shared::ConnectionTimeout timeout,
                          decltype(connected)& out) -> asio::awaitable<void> {
    out.emplace(co_await connector.try_connect_to_server(std::move(address), timeout));
  };
  auto& stop = in->environment.stop;
  if (!co_await shared::run_unless_stopped(*stop,
                                           connect(*in->connector, socket_address_text(server_addr),
                                                   context.connection_timeout, connected))) {
    // The tunnel never opened: no event is owed for it.
    KESTRO_DEBUG(kTarget, "Tunnel to {} ended by a stop before the server workload was reached",
                 tunnel_target_text(in->target));
    co_return std::nullopt;
  }
  auto& connection = *connected;
  if (!connection) {
    std::string text = "Could not connect to the server workload: " + connection.error().message();
    KESTRO_ERROR(kTarget, "{}", text);
    context.set_error(std::move(text), EventSeverity::kError);
    co_await queue_tcp_event(context, *queue, protocol, TcpEventKind::Open, sources);
    KESTRO_WARN(kTarget, "Terminating connection.");
    co_return std::nullopt;
  }

  ProxyStream& server_stream = (*connection)->stream;
  keep_alive(server_stream, "server workload");
  ProtocolIdentifier server_identifier(std::move(server_stream));
  if (!protocol) protocol = server_identifier.identify_protocol(MysqlStrategy());

  co_await queue_tcp_event(context, *queue, protocol, TcpEventKind::Open, sources);
  co_return Copying{std::move(client_identifier).into_split(),
                    std::move(server_identifier).into_split(),
                    build_tcp_event(context, {}, TcpEventKind::Close, {}, protocol),
                    std::move(queue),
                    sources,
                    std::move(stop)};
}

asio::awaitable<void> copy_and_close(Copying& copying) {
  Pump pump(copying.client, copying.server);
  // A timer that never expires by itself: the pump cancels it when both directions have ended.
  asio::steady_timer done(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  pump.start(done);
  copying.stop->interrupt_with([&pump] { pump.stop(); });
  // Both directions may have ended inside start(), before there was a wait to cancel.
  if (!pump.ended()) {
    boost::system::error_code ignored;
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  copying.stop->clear_interrupt();
  if (pump.stopped()) KESTRO_DEBUG(kTarget, "Tunnel ended by a stop of the host");
  if (pump.failure()) {
    std::string text = "An error occurred when proxying traffic: " + *pump.failure();
    KESTRO_ERROR(kTarget, "{}", text);
    copying.close_event.reason = std::move(text);
    copying.close_event.severity = EventSeverity::kError;
  }
  co_await queue_access_event(std::move(copying.close_event), *copying.queue, copying.sources);
}

asio::awaitable<void> passthrough(std::unique_ptr<Inputs> in) {
  if (!in->environment.stop) in->environment.stop = std::make_shared<shared::TunnelStop>();
  std::optional<Copying> copying = co_await prepare(std::move(in));
  if (copying) co_await copy_and_close(*copying);
}

}  // namespace

// Not a coroutine: the inputs go to the heap, and prepare() drops them with its own frame before
// the bytes start to flow.
asio::awaitable<void> run_tcp_passthrough(
    resolvers::DirectiveResult directive_outcome, TunnelTarget target,
    std::shared_ptr<const DnsForwardLookup> lookup, ProxyStream client,
    std::shared_ptr<const shared::ServerWorkloadConnecting> connector, std::uint16_t proxy_port,
    PassthroughEnvironment environment) {
  return passthrough(std::make_unique<Inputs>(
      Inputs{std::move(directive_outcome), std::move(target), std::move(lookup), std::move(client),
             std::move(connector), proxy_port, std::move(environment)}));
}

}  // namespace kestro::proxy::protocols::tcp_passthrough
