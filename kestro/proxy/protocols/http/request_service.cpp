#include "kestro/proxy/protocols/http/request_service.hpp"

#include <chrono>
#include <memory>

#include "kestro/controlplane/pause_detection.hpp"
#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/connect.hpp"
#include "kestro/proxy/protocols/http/engine_answers.hpp"
#include "kestro/proxy/protocols/http/filters/event_sender.hpp"
#include "kestro/proxy/protocols/http/filters/events_builder.hpp"
#include "kestro/proxy/protocols/http/http_headers/http_headers.hpp"
#include "kestro/proxy/protocols/http/log_target.hpp"
#include "kestro/proxy/protocols/http/request_chain.hpp"
#include "kestro/proxy/protocols/http/worker_pools.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

namespace {

constexpr std::string_view kTarget = kServingLogTarget;
// The building of an access event keeps the target its filter logs under.
constexpr std::string_view kEventTarget = "kestro_proxy::protocols::http::filters::events_builder";

// Why a CONNECT read from a decrypted tunnel is refused: the log line's and the event's reason.
constexpr std::string_view kTunnelledConnectRefused =
    "CONNECT is not served inside a decrypted tunnel";

}  // namespace

std::optional<std::string> requested_host(const HttpRequest& request,
                                          const ConnectionValues& values) {
  shared::ParsedTarget target;
  return requested_host(request, values, target);
}

std::optional<std::string> requested_host(const HttpRequest& request,
                                          const ConnectionValues& values,
                                          shared::ParsedTarget& target) {
  if (values.tunnel) return values.tunnel->server_workload_host;
  // The host never percent-decoded: a decoded "%00" or "%2F" would make the host the directive
  // is asked for differ from the one a resolver or a certificate sees. Its letters are lowered,
  // so that the directive, the key pair and the tunnel's guard see one name however it is spelt.
  if (request.head.method() == beast_http::verb::connect) {
    // Authority form: the host is everything before the port.
    const auto authority = shared::parse_authority_text(request.head.target());
    if (authority && !authority->host.empty()) {
      return shared::host_of_authority(authority->host);
    }
    return std::nullopt;
  }
  // Read as the filters read it: the events name the host that the request is sent to.
  const auto& parsed = target.of(request.head.target());
  if (!parsed || parsed->form != shared::TargetForm::kAbsolute) return std::nullopt;
  return shared::host_of_authority(parsed->authority.host);
}

namespace {

boost::asio::awaitable<void> keep_response(boost::asio::awaitable<HttpResponse> work,
                                           std::optional<HttpResponse>& response) {
  response = co_await std::move(work);
}

// How long a request waits for the control plane's connection before it is served: in a Lambda
// container whose pause broke that connection, the wake-up time; else not at all.
std::optional<std::uint64_t> lambda_pause_secs() {
  // The installed record is read with a plain load (it is never replaced or released), so a
  // request takes no handle of its own; only while none is installed is the fallback built.
  std::shared_ptr<const types::AgentProxyExternalArgs> fallback;
  const types::AgentProxyExternalArgs* args = types::installed_agent_proxy_args();
  if (args == nullptr) {
    fallback = types::current_agent_proxy_args();
    args = fallback.get();
  }
  if (args->agent_proxy_deployment_model == types::DeploymentModel::LambdaContainer &&
      controlplane::pause_detected()) {
    return args->lambda_wake_up_secs;
  }
  return std::nullopt;
}

// A CONNECT on a plain connection: the tunnel's answer.
boost::asio::awaitable<HttpResponse> handle_connect(HttpRequest request,
                                                    const ConnectionValues& values) {
  auto host = requested_host(request, values);
  KESTRO_INFO(kTarget, "Received an HTTP CONNECT request. Proxying.");
  const auto* services = values.services;
  auto upgrader = std::make_unique<ConnectionUpgrader>(
      services->control_plane_client,
      services->directive_cache ? services->directive_cache : cache::directive_cache_from_config(),
      services->event_queue, values.clock);
  const ConnectMethodHandling& handling = services->connect_method_handling
                                              ? *services->connect_method_handling
                                              : ConnectMethodHandler::shared_instance();
  return handling.handle_connect_method(std::move(request), std::move(upgrader),
                                        values.client_socket_addr, host.value_or(std::string()),
                                        values.steering_mode);
}

}  // namespace

ServedRequest::ServedRequest(HttpRequest request, const ConnectionValues& values,
                             LastActivity& last_activity, core::Clock& clock,
                             ConnectionRequestState& state)
    : values_(values), clock_(clock), state_(state), context_(detail::request_context(values)) {
  last_activity.at = clock.steady_now();
  message_.request = std::move(request);
}

boost::asio::awaitable<void> ServedRequest::next() {
  switch (stage_) {
    case Stage::kStart:
      if (const auto seconds = lambda_pause_secs()) {
        KESTRO_DEBUG(kTarget,
                     "Connection to the control plane not currently established or was broken. "
                     "Pausing for {} seconds to allow the connection to establish.",
                     *seconds);
        stage_ = Stage::kPaused;
        return clock_.sleep_for(std::chrono::seconds(*seconds));
      }
      return begin();
    case Stage::kPaused:
      controlplane::take_pause_flag();
      return begin();
    case Stage::kChain:
      if (auto work = chain_run_->next(); work.valid()) return work;
      stage_ = Stage::kDone;
      if (state_.target_reading != nullptr) *state_.target_reading = std::move(context_->target);
      return {};
    case Stage::kDone:
      break;
  }
  return {};
}

boost::asio::awaitable<void> ServedRequest::begin() {
  stage_ = Stage::kDone;
  auto& request = *message_.request;
  if (request.head.method() == beast_http::verb::connect) {
    if (values_.tunnel) return refuse_tunnelled_connect();
    auto connect = std::move(*message_.request);
    message_.request.reset();
    return keep_response(handle_connect(std::move(connect), values_), response_);
  }
  if (auto answer = detail::answer_of_the_engine(request)) {
    response_ = std::move(*answer);
    return {};
  }
  if (state_.chain == nullptr) state_.chain = &connection_chain(values_, state_.own_chain);
  if (state_.target_reading != nullptr) context_->target = std::move(*state_.target_reading);
  if (values_.tunnel) {
    // The tunnel's host, read where the tunnel keeps it.
    context_->server_workload_host.refer_to(values_.tunnel->server_workload_host);
  } else {
    context_->server_workload_host = requested_host(request, values_, context_->target);
  }
  context_->directive_key = state_.directive_key;
  context_->client_watch = state_.client_watch;
  if (values_.tunnel) context_->set_directive_if_present(values_.tunnel->directive);
  chain_run_.emplace(*state_.chain, *context_, message_);
  stage_ = Stage::kChain;
  return next();
}

// A decrypted tunnel already leads to its server workload; a tunnel inside it is not served. Nor is
// the CONNECT passed on: a client reads whatever follows a 2xx answer to its CONNECT as tunnel
// bytes, whatever length the answer states, so the client and the engine would no longer agree on
// where the next message starts. So it never reaches the chain (no directive step, credential or
// server workload sees it) and gets the engine's 400 that ends the connection, as a request that
// cannot be served does; its access event is the one of the engine's own answers, with the reason.
boost::asio::awaitable<void> ServedRequest::refuse_tunnelled_connect() {
  auto& context = *context_;
  const auto& tunnel = *values_.tunnel;
  context.server_workload_host = tunnel.server_workload_host;
  context.set_directive_if_present(tunnel.directive);
  context.set_error(std::string(kTunnelledConnectRefused), directive::EventSeverity::kError);
  context.event_result = controlplane::EventResult::Error;
  context.response_produced = true;
  message_.request.reset();
  // The answer the serving writes (detail::kBadRequest), as the event reports it.
  auto response = detail::empty_response(400);
  response.head.set(beast_http::field::content_length, "0");
  response.head.set(beast_http::field::connection, "close");
  std::optional<core::Error> failure;
  const auto& own = values_.services->event_queue;
  auto& queue = own ? *own : *event_sending::global_event_queuing();
  auto work = filters::write_events(
      dynamic_cast<const event_sending::EventQueue*>(&queue), queue,
      [&](controlplane::QueuedEvents& events) {
        auto written = filters::write_response_event_to(events, context, response, {});
        if (!written) failure = std::move(written).error();
        return written.has_value();
      },
      [](std::size_t) {});
  if (failure)
    KESTRO_ERROR(kEventTarget, "Could not build the access event: {}", failure->message());
  response_ = std::move(response);
  state_.refusal = kTunnelledConnectRefused;
  return work;
}

HttpResponse ServedRequest::take_response() {
  if (response_) return std::move(*response_);
  if (!message_.response) {
    // Every chain ends with a response; this is a guard against a filter that broke that rule.
    KESTRO_ERROR(kTarget, "The filter chain left no response; answering 502.");
    return detail::empty_response(502);
  }
  return std::move(*message_.response);
}

}  // namespace kestro::proxy::protocols::http
