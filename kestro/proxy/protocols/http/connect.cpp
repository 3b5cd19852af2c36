#include "kestro/proxy/protocols/http/connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <utility>

#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/directive/directive_request.hpp"
#include "kestro/proxy/cache/directive_plan.hpp"
#include "kestro/proxy/dns_forward_lookup.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/errors.hpp"
#include "kestro/proxy/protocols/http/engine_answers.hpp"
#include "kestro/proxy/protocols/http/serving.hpp"
#include "kestro/proxy/protocols/shared/host_text.hpp"
#include "kestro/proxy/protocols/shared/server_workload_connection.hpp"
#include "kestro/proxy/protocols/shared/socket_text.hpp"
#include "kestro/proxy/resolvers/directive.hpp"
#include "kestro/proxy/tls/tls_decryption.hpp"
#include "kestro/proxy/tls_decryption/key_pairs.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::protocols::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::connect";

void log_escaped_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    KESTRO_ERROR(kTarget, "A tunnel failed: {}", e.what());
  } catch (...) {
    KESTRO_ERROR(kTarget, "A tunnel failed");
  }
}

// Receives the connection after the 200 answer and starts the tunnel task on its strand.
class TunnelTakeover final : public ConnectionTakeover {
 public:
  TunnelTakeover(TunnelTarget target, shared::SteeringMode steering_mode,
                 std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
                 cache::DirectiveCacheHandle directive_cache,
                 std::shared_ptr<event_sending::EventQueuing> event_queue,
                 std::shared_ptr<core::Clock> clock)
      : target_(std::move(target)),
        steering_mode_(steering_mode),
        control_plane_client_(std::move(control_plane_client)),
        directive_cache_(std::move(directive_cache)),
        event_queue_(std::move(event_queue)),
        clock_(std::move(clock)) {}

  ~TunnelTakeover() override {
    if (!taken_) {
      KESTRO_ERROR(kTarget,
                   "Transition to tunneled connection failed: the connection ended before the "
                   "tunnel's answer was written");
    }
  }

  void take_over(shared::ProxyStream stream, std::shared_ptr<shared::TunnelStop> stop) override {
    taken_ = true;
    const auto executor = stream.get_executor();
    asio::co_spawn(executor,
                   connect_tunnel(std::move(stream), std::move(target_), steering_mode_,
                                  std::move(control_plane_client_), std::move(directive_cache_),
                                  std::move(event_queue_), std::move(clock_), std::move(stop)),
                   log_escaped_failure);
  }

 private:
  TunnelTarget target_;
  shared::SteeringMode steering_mode_;
  std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client_;
  cache::DirectiveCacheHandle directive_cache_;
  std::shared_ptr<event_sending::EventQueuing> event_queue_;
  std::shared_ptr<core::Clock> clock_;
  bool taken_ = false;
};

// What the tunnel's set-up decided. The tunnel task keeps only this (on the heap) while the
// tunnel lasts: every frame of the set-up is gone before the long wait, since a coroutine frame
// holds all of its locals and temporaries for as long as it lives.
struct TunnelPlan {
  std::uint16_t proxy_port = 0;
  std::optional<std::uint64_t> refresh_threshold;
  // The HTTP idle time-out also bounds the handshake: a client that stalls before its requests
  // start must not hold the tunnel (and its descriptor) for longer than an idle one would.
  std::uint64_t handshake_timeout_secs = 0;
  std::shared_ptr<const directive::DirectiveRequest> directive_request;
  resolvers::DirectiveResult outcome{core::unexpected(
      resolvers::ResolverError::cannot_get_directive("no connection to the control plane"))};
};

// Whether the directive asks for the tunnel's TLS to be decrypted.
bool wants_decryption(const resolvers::DirectiveResult& outcome) {
  return outcome && outcome->client_workload && outcome->client_workload->tls;
}

asio::awaitable<std::unique_ptr<TunnelPlan>> plan_tunnel(
    const TunnelTarget& target,
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
    cache::DirectiveCacheHandle directive_cache) {
  auto plan = std::make_unique<TunnelPlan>();
  {
    const auto args = types::current_agent_proxy_args();
    plan->refresh_threshold = args->cert_refresh_threshold;
    plan->proxy_port = args->http_server_port;
    plan->handshake_timeout_secs = types::resolve_http_idle_timeout(*args);
  }
  plan->directive_request = std::make_shared<const directive::DirectiveRequest>(
      target.client_socket_addr, target.host, target.port, "TCP", plan->proxy_port);
  KESTRO_INFO(kTarget, "Directive request: {}",
              directive::directive_request_to_json(*plan->directive_request));
  if (control_plane_client) {
    plan->outcome = co_await resolvers::check_directive_host(
        *plan->directive_request, std::move(control_plane_client), std::move(directive_cache));
  }
  co_return plan;
}

asio::awaitable<void> pass_through(std::unique_ptr<TunnelPlan> plan, shared::ProxyStream stream,
                                   TunnelTarget target,
                                   std::shared_ptr<event_sending::EventQueuing> event_queue,
                                   std::shared_ptr<shared::TunnelStop> stop) {
  KESTRO_WARN(kTarget,
              "HTTP message requested connection upgrade, but the directive (if present) does "
              "not require TLS decryption. Using TCP passthrough over the HTTP tunnel.");
  tcp_passthrough::PassthroughEnvironment environment;
  environment.event_queue = std::move(event_queue);
  environment.stop = std::move(stop);
  const std::uint16_t proxy_port = plan->proxy_port;
  auto outcome = std::move(plan->outcome);
  plan.reset();
  co_await tcp_passthrough::run_tcp_passthrough(
      std::move(outcome), std::move(target), std::make_shared<SystemDnsForwardLookup>(),
      std::move(stream), std::make_shared<shared::ServerWorkloadConnector>(), proxy_port,
      std::move(environment));
}

asio::awaitable<void> handshake(const tls::TlsDecryptor& decryptor, shared::ProxyStream stream,
                                const tls_decryption::TlsKeyPair& key_pair,
                                std::optional<core::Result<shared::ProxyStream>>& out) {
  out.emplace(co_await decryptor.try_decrypt_stream(std::move(stream), key_pair));
}

// The key pair and the handshake; none when either failed (logged, event queued, stream closed)
// or a stop came first (nothing owed: the tunnel never served).
asio::awaitable<std::optional<shared::ProxyStream>> decrypt_tunnel(
    shared::ProxyStream stream, const TunnelTarget& target, const TunnelPlan& plan,
    const ConnectionServices& services, std::shared_ptr<core::Clock> clock,
    shared::TunnelStop& stop) {
  const auto& directive = *plan.outcome;
  const auto& queue =
      services.event_queue ? services.event_queue : event_sending::global_event_queuing();
  auto key_pair = co_await tls_decryption::get_or_create_key_pair(
      target.host, *plan.directive_request, tls_decryption::key_pair_cache(),
      services.control_plane_client, plan.refresh_threshold);
  if (!key_pair) {
    const std::string reason = key_pair.error().message();
    KESTRO_ERROR(kTarget, "Failed to obtain a certificate for {}: {}", target.host, reason);
    const auto context = new_error_context(target.client_socket_addr, plan.proxy_port, target.host,
                                           directive, controlplane::EventResult::Error,
                                           "Failed to obtain a certificate, " + reason);
    co_await log_error_event(context, *queue);
    stream.close();
    co_return std::nullopt;
  }

  // A stop while the key pair was made, or during the handshake: what the aborted handshake
  // reports is the stop's doing, not the client's.
  std::optional<core::Result<shared::ProxyStream>> handshaken;
  const tls::TlsDecryptor decryptor(plan.handshake_timeout_secs, std::move(clock));
  if (!co_await shared::run_unless_stopped(
          stop, handshake(decryptor, std::move(stream), *key_pair, handshaken))) {
    KESTRO_DEBUG(kTarget, "Tunnel to {} ended by a stop before its TLS was decrypted",
                 tcp_passthrough::tunnel_target_text(target));
    co_return std::nullopt;
  }
  auto& decrypted = *handshaken;
  if (!decrypted) {
    const std::string reason = decrypted.error().message();
    KESTRO_ERROR(kTarget, "Failed to decrypt stream. Error {}", reason);
    const auto context =
        new_error_context(target.client_socket_addr, plan.proxy_port, target.host, directive,
                          controlplane::EventResult::Error, "Failed to decrypt, " + reason);
    co_await log_error_event(context, *queue);
    co_return std::nullopt;
  }
  co_return std::move(*decrypted);
}

// The values of the decrypted connection; takes the plan's directive.
ConnectionValues tunnel_values(const ConnectionServices& services, TunnelTarget target,
                               TunnelPlan& plan, shared::SteeringMode steering_mode) {
  ConnectionValues values;
  values.services = &services;
  values.client_socket_addr = target.client_socket_addr;
  values.proxy_port = plan.proxy_port;
  values.connection_id = core::uuid_v4();
  values.tunnel = std::make_shared<const TunnelValues>(
      TunnelValues{std::move(target.host), target.port, plan.directive_request,
                   cache::make_planned_directive(std::move(*plan.outcome))});
  values.steering_mode = steering_mode;
  return values;
}

}  // namespace

std::unique_ptr<ConnectionTakeover> ConnectionUpgrader::upgrade_on(
    TunnelTarget target, shared::SteeringMode steering_mode) {
  return std::make_unique<TunnelTakeover>(std::move(target), steering_mode, control_plane_client_,
                                          directive_cache_, event_queue_, clock_);
}

const ConnectMethodHandler& ConnectMethodHandler::shared_instance() {
  static const ConnectMethodHandler handler;
  return handler;
}

asio::awaitable<HttpResponse> ConnectMethodHandler::handle_connect_method(
    HttpRequest request, std::unique_ptr<ConnectionUpgrading> upgrader,
    tcp::endpoint client_socket_addr, std::string host, shared::SteeringMode steering_mode) const {
  const auto authority = shared::parse_authority_text(request.head.target());
  if (!authority || authority->host.empty() || !authority->port) {
    co_return detail::empty_response(400);
  }
  const auto port = shared::parse_decimal_port(*authority->port);
  if (!port) co_return detail::empty_response(400);
  HttpResponse response = detail::empty_response(200);
  response.takeover =
      upgrader->upgrade_on(TunnelTarget{std::move(host), client_socket_addr, *port}, steering_mode);
  co_return response;
}

asio::awaitable<void> connect_tunnel(
    shared::ProxyStream stream, TunnelTarget target, shared::SteeringMode steering_mode,
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
    cache::DirectiveCacheHandle directive_cache,
    std::shared_ptr<event_sending::EventQueuing> event_queue, std::shared_ptr<core::Clock> clock,
    std::shared_ptr<shared::TunnelStop> stop) {
  if (!clock) clock = core::system_clock();
  if (!stop) stop = std::make_shared<shared::TunnelStop>();
  auto plan = co_await plan_tunnel(target, control_plane_client, directive_cache);
  if (stop->requested()) {
    // Stopped while its directive was asked for: the tunnel never opened, and owes no event.
    KESTRO_DEBUG(kTarget, "Tunnel to {} ended by a stop before it opened",
                 tcp_passthrough::tunnel_target_text(target));
    co_return;
  }
  if (!wants_decryption(plan->outcome)) {
    co_await pass_through(std::move(plan), std::move(stream), std::move(target),
                          std::move(event_queue), std::move(stop));
    co_return;
  }

  ConnectionServices services;
  services.control_plane_client = std::move(control_plane_client);
  services.directive_cache = std::move(directive_cache);
  services.application_protocol = shared::ApplicationProtocol::HTTP;
  services.event_queue = std::move(event_queue);
  // The decrypted tunnel may sit silent between requests as long as the client likes; the
  // keepalive probes find a client that vanished without a word.
  if (const auto ec = stream.set_keepalive()) {
    KESTRO_WARN(kTarget, "Unable to turn on TCP keepalive toward the client workload: {}",
                ec.message());
  }
  auto decrypted =
      co_await decrypt_tunnel(std::move(stream), target, *plan, services, clock, *stop);
  if (!decrypted) co_return;
  auto values = tunnel_values(services, std::move(target), *plan, steering_mode);
  plan.reset();
  // A stop ends the serving as the end of serving does: the connection closes, a request in
  // progress is abandoned.
  co_await shared::run_unless_stopped(
      *stop,
      serve_connection_with_upgrades(std::move(*decrypted), std::move(values), std::move(clock)));
}

}  // namespace kestro::proxy::protocols::http
