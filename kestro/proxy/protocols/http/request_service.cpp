#include "kestro/proxy/protocols/http/request_service.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "kestro/controlplane/pause_detection.hpp"
#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/connect.hpp"
#include "kestro/proxy/protocols/http/filters/body_injector.hpp"
#include "kestro/proxy/protocols/http/filters/connect_to_server.hpp"
#include "kestro/proxy/protocols/http/filters/context_setter.hpp"
#include "kestro/proxy/protocols/http/filters/credential_injection_metrics_handler.hpp"
#include "kestro/proxy/protocols/http/filters/cusp_function_executor.hpp"
#include "kestro/proxy/protocols/http/filters/destination_setter.hpp"
#include "kestro/proxy/protocols/http/filters/directive_fetcher.hpp"
#include "kestro/proxy/protocols/http/filters/error_builder_for_error_response.hpp"
#include "kestro/proxy/protocols/http/filters/event_sender.hpp"
#include "kestro/proxy/protocols/http/filters/explicit_steering_metrics_handler.hpp"
#include "kestro/proxy/protocols/http/filters/headers_injector.hpp"
#include "kestro/proxy/protocols/http/filters/host_header_checker.hpp"
#include "kestro/proxy/protocols/http/filters/http_data_collector.hpp"
#include "kestro/proxy/protocols/http/filters/http_reset_message_state.hpp"
#include "kestro/proxy/protocols/http/filters/loop_blocker.hpp"
#include "kestro/proxy/protocols/http/filters/query_parameters_injector.hpp"
#include "kestro/proxy/protocols/http/filters/signatory.hpp"
#include "kestro/proxy/protocols/http/filters/tunnel_host_guard.hpp"
#include "kestro/proxy/protocols/http/filters/unregistered_agent_delay.hpp"
#include "kestro/proxy/protocols/shared/event_ready_texts.hpp"
#include "kestro/proxy/protocols/shared/host_text.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"
#include "kestro/proxy/protocols/snowflake/filters/error_builder_for_auth_error_response.hpp"
#include "kestro/proxy/protocols/unregistered_agent_delay.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http";

// The steps that serve every connection's chain, and forwarding.
struct SharedSteps {
  filters::ConnectToServer connect_to_server;
  filters::CredentialInjectionMetrics credential_injection_metrics{
      controlplane::ProxyMetrics::shared()};
  filters::ExplicitSteeringMetricsHandler steering_metrics{controlplane::ProxyMetrics::shared()};
  // The production delay holds no per-request state, so one object serves every chain.
  filters::UnregisterAgentDelay unregistered_agent_delay{
      protocols::make_unregistered_agent_handling()};
  // The fetcher of the process-wide directive cache; made on first use, once the start-up has
  // installed the configuration that says whether the cache is enabled.
  std::once_flag directive_fetcher_made;
  std::unique_ptr<filters::DirectiveFetcher> directive_fetcher;

  cache::DirectiveCacheHandle directive_fetcher_cache;

  filters::DirectiveFetcher& process_directive_fetcher() {
    std::call_once(directive_fetcher_made, [this] {
      directive_fetcher_cache = cache::directive_cache_from_config();
      directive_fetcher = std::make_unique<filters::DirectiveFetcher>(directive_fetcher_cache);
    });
    return *directive_fetcher;
  }
  // Whether `cache` is the one the process-wide fetcher reads.
  bool is_process_directive_cache(const cache::DirectiveCacheHandle& cache) {
    process_directive_fetcher();
    return cache == directive_fetcher_cache;
  }
  // The steps over the process-wide credential cache (cusp functions, the injectors and
  // signing), made on first use (the cache starts its purge task then).
  std::once_flag injectors_made;
  std::unique_ptr<filters::CuspFunctionExecutor> cusp_function_executor;
  std::unique_ptr<filters::HeadersInjector> headers_injector;
  std::unique_ptr<filters::QueryParametersInjector> query_parameters_injector;
  std::unique_ptr<filters::BodyInjector> body_injector;
  std::unique_ptr<filters::Signatory> signatory;

  void make_injectors() {
    std::call_once(injectors_made, [this] {
      auto cache = resolvers::credential_cache();
      cusp_function_executor = std::make_unique<filters::CuspFunctionExecutor>(cache);
      headers_injector = std::make_unique<filters::HeadersInjector>(cache);
      query_parameters_injector = std::make_unique<filters::QueryParametersInjector>(cache);
      body_injector = std::make_unique<filters::BodyInjector>(cache);
      signatory = std::make_unique<filters::Signatory>(std::move(cache));
    });
  }
};

SharedSteps& shared_steps() {
  // Never destroyed: connection tasks may still run while the process exits.
  static auto* steps = new SharedSteps;
  return *steps;
}

HttpResponse empty_response(unsigned status) {
  HttpResponse response;
  response.head.result(status);
  response.head.version(11);
  response.body.replace("");
  return response;
}

// What the engine passes on, TRACE aside: an origin that echoes a TRACE would hand the client
// the credentials the engine injected.
constexpr std::string_view kAllowedMethods =
    "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, CONNECT";

std::optional<std::uint64_t> decimal_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Leading zeros say nothing: "000" is 0 however many there are.
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The engine's own answer to a request that is not passed on: a TRACE, and an OPTIONS whose
// Max-Forwards says that this proxy is its last recipient. An OPTIONS passed on has one hop
// fewer left.
std::optional<HttpResponse> answer_of_the_engine(HttpRequest& request) {
  const auto method = request.head.method();
  if (method == beast_http::verb::trace) {
    KESTRO_INFO(kTarget, "Refused a TRACE request: TRACE is not forwarded.");
    auto response = empty_response(405);
    response.head.set(beast_http::field::allow, kAllowedMethods);
    return response;
  }
  if (method != beast_http::verb::options) return std::nullopt;
  const auto field = request.head.find(beast_http::field::max_forwards);
  if (field == request.head.end()) return std::nullopt;
  // A value that is no number is passed on as it came: it limits nothing here.
  const auto hops = decimal_value(field->value());
  if (!hops) return std::nullopt;
  if (*hops == 0) {
    auto response = empty_response(200);
    response.head.set(beast_http::field::allow, kAllowedMethods);
    return response;
  }
  request.head.set(beast_http::field::max_forwards, std::to_string(*hops - 1));
  return std::nullopt;
}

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

FilterChainBuilder FilterChainBuilder::from_connection(const ConnectionValues& values) {
  FilterChainBuilder builder;
  builder.control_plane_client = values.services->control_plane_client;
  builder.application_protocol = values.services->application_protocol;
  builder.directive_cache = values.services->directive_cache;
  builder.event_queue = values.event_queue;
  builder.tunnelled = values.tunnel != nullptr;
  builder.request_sender = values.services->request_sender;
  return builder;
}

FilterChain FilterChainBuilder::build() const {
  FilterChain chain;
  auto& shared = shared_steps();
  shared.make_injectors();
  chain.request_steps = {
      &filters::HttpResetMessageState::shared_instance(),
      &filters::ContextSetter::shared_instance(),
      &filters::HostHeaderChecker::shared_instance(),
  };
  // A decrypted tunnel's requests carry its directive: one for another host must not.
  if (tunnelled) chain.request_steps.push_back(&filters::TunnelHostGuard::shared_instance());
  chain.request_steps.push_back(&shared.unregistered_agent_delay);
  if (control_plane_client != nullptr) {
    // A connection with a cache of its own has a fetcher of its own.
    Filter* fetcher =
        directive_cache
            ? chain.owned.emplace_back(std::make_unique<filters::DirectiveFetcher>(directive_cache))
                  .get()
            : &shared.process_directive_fetcher();
    chain.request_steps.push_back(fetcher);
  }
  Filter* event_sender =
      event_queue
          ? chain.owned.emplace_back(std::make_unique<filters::EventSender>(event_queue)).get()
          : &filters::EventSender::shared_instance();
  chain.request_steps.insert(chain.request_steps.end(),
                             {
                                 &filters::DestinationSetter::shared_instance(),
                                 &shared.steering_metrics,
                                 &filters::LoopBlocker::shared_instance(),
                                 &filters::HttpDataCollector::shared_instance(),
                                 shared.cusp_function_executor.get(),
                                 shared.headers_injector.get(),
                                 shared.query_parameters_injector.get(),
                                 shared.body_injector.get(),
                                 shared.signatory.get(),
                                 &shared.credential_injection_metrics,
                                 event_sender,
                             });
  chain.owned_forwarding = request_sender;
  chain.forwarding = request_sender ? request_sender.get() : &shared.connect_to_server;
  chain.response_steps = {
      &filters::HttpResetMessageState::shared_instance(),
      &filters::ErrorBuilderForErrorResponse::shared_instance(),
  };
  // Only the warehouse protocol's login answers are examined.
  if (application_protocol == shared::ApplicationProtocol::Snowflake) {
    chain.response_steps.push_back(
        &snowflake::filters::ErrorBuilderAuthErrorResponse::shared_instance());
  }
  chain.response_steps.push_back(event_sender);
  return chain;
}

namespace {

// The chains of connections that use only the process-wide services, every production
// connection's: one per shape, shared by all of them, so that an idle connection keeps a pointer
// rather than a chain.
const FilterChain& shared_chain(const FilterChainBuilder& shape) {
  static std::array<std::once_flag, 8> made;
  // Never destroyed: connection tasks may still run while the process exits.
  static std::array<const FilterChain*, 8> chains{};
  const std::size_t index =
      (shape.control_plane_client != nullptr ? 4U : 0U) | (shape.tunnelled ? 2U : 0U) |
      (shape.application_protocol == shared::ApplicationProtocol::Snowflake ? 1U : 0U);
  std::call_once(made[index], [&] { chains[index] = new FilterChain(shape.build()); });
  return *chains[index];
}

// The event texts kept ready for the connections a worker served lately, in a table of the
// thread's rather than in each connection's record, so that an idle connection keeps none. A
// connection takes the next slot at its first request; when a later connection has taken the
// slot since, each piece is written again from the request's own values (every piece checks what
// it was written from), which costs only the rewriting. The table holds as many connections as a
// busy worker serves at once.
shared::EventReadyTexts& ready_texts_of(const ConnectionValues& values) {
  static constexpr std::uint16_t kSlots = 128;
  thread_local std::unique_ptr<std::array<shared::EventReadyTexts, kSlots>> table;
  thread_local std::uint16_t next_slot = 0;
  if (!table) table = std::make_unique<std::array<shared::EventReadyTexts, kSlots>>();
  if (values.ready_texts_slot >= kSlots) {
    values.ready_texts_slot = next_slot;
    next_slot = static_cast<std::uint16_t>((next_slot + 1) % kSlots);
  }
  return (*table)[values.ready_texts_slot];
}

// A request's context: the connection's values and the start values of every other field. A
// tunnel's directive request stays the connection's, which outlives its requests.
RequestContext request_context(const ConnectionValues& values) {
  RequestContext context = take_request_context();
  context->proxy_port = values.proxy_port;
  context->client_socket_addr = values.client_socket_addr;
  context->control_plane_client = values.services->control_plane_client;
  context->application_protocol = values.services->application_protocol;
  // Into the spare's buffer: a connection ID is longer than a string holds in place.
  context->connection_id.assign(values.connection_id.view());
  if (values.tunnel) {
    context->tunnel_port = values.tunnel->port;
    if (values.tunnel->directive_request) {
      context->directive_request.refer_to(*values.tunnel->directive_request);
    }
  }
  context->steering_mode = values.steering_mode;
  context->event_ready_texts = &ready_texts_of(values);
  return context;
}

// The spare contexts of one thread, as many as a loaded worker has requests in flight (64
// clients keep 64 under way): with fewer, every rise in the requests under way takes fresh
// contexts whose texts and lists all allocate again. A context beyond them is freed; they are
// bounded by the requests a thread serves at once, never by its connections.
class SpareContexts {
 public:
  static constexpr std::size_t kKept = 64;

  SpareContexts() = default;
  SpareContexts(const SpareContexts&) = delete;
  SpareContexts& operator=(const SpareContexts&) = delete;
  ~SpareContexts() {
    ended() = true;
    for (std::size_t i = 0; i < count_; ++i) delete spares_[i];
  }

  // Whether this thread's spares are gone: a context dropped while the thread ends (a task
  // destroyed by a thread_local's or a static's destructor) is freed rather than kept.
  static bool& ended() {
    // Trivially destructible, so readable until the thread has ended.
    thread_local bool value = false;
    return value;
  }
  static SpareContexts& of_this_thread() {
    thread_local SpareContexts spares;
    return spares;
  }

  shared::BaseContext* take() {
    if (count_ == 0) return new shared::BaseContext;
    return spares_[--count_];
  }
  // Takes `context` back reset to a new context's values; frees it when the spares are full.
  void keep(shared::BaseContext* context) noexcept {
    if (count_ == kKept) {
      delete context;
      return;
    }
    context->reset_for_next_request();
    spares_[count_++] = context;
  }

 private:
  std::array<shared::BaseContext*, kKept> spares_{};
  std::size_t count_ = 0;
};

}  // namespace

RequestContext take_request_context() {
  if (SpareContexts::ended()) return RequestContext(new shared::BaseContext);
  return RequestContext(SpareContexts::of_this_thread().take());
}

void detail::RequestContextReturn::operator()(shared::BaseContext* context) const noexcept {
  if (SpareContexts::ended()) {
    delete context;
  } else {
    SpareContexts::of_this_thread().keep(context);
  }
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
      values.event_queue, values.clock);
  // Stateless, so one serves every CONNECT.
  static const ConnectMethodHandler kConnectMethodHandler;
  const ConnectMethodHandling& handling = services->connect_method_handling
                                              ? *services->connect_method_handling
                                              : kConnectMethodHandler;
  return handling.handle_connect_method(std::move(request), std::move(upgrader),
                                        values.client_socket_addr, host.value_or(std::string()),
                                        values.steering_mode);
}

}  // namespace

ServedRequest::ServedRequest(HttpRequest request, const ConnectionValues& values,
                             LastActivity& last_activity, core::Clock& clock,
                             ConnectionRequestState& state)
    : values_(values), clock_(clock), state_(state), context_(request_context(values)) {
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
  if (!values_.tunnel && request.head.method() == beast_http::verb::connect) {
    auto connect = std::move(*message_.request);
    message_.request.reset();
    return keep_response(handle_connect(std::move(connect), values_), response_);
  }
  if (auto answer = answer_of_the_engine(request)) {
    response_ = std::move(*answer);
    return {};
  }
  if (state_.chain == nullptr) {
    auto shape = FilterChainBuilder::from_connection(values_);
    // A tunnel names the process-wide directive cache, which the shared fetcher reads already:
    // its chain is the one every tunnel of its shape shares.
    if (shape.directive_cache && shape.control_plane_client &&
        shared_steps().is_process_directive_cache(shape.directive_cache)) {
      shape.directive_cache.reset();
    }
    if (shape.directive_cache || shape.event_queue || shape.request_sender) {
      state_.own_chain = std::make_unique<FilterChain>(shape.build());
      state_.chain = state_.own_chain.get();
    } else {
      state_.chain = &shared_chain(shape);
    }
  }
  if (state_.target_reading != nullptr) context_->target = std::move(*state_.target_reading);
  context_->server_workload_host = requested_host(request, values_, context_->target);
  context_->directive_key = state_.directive_key;
  context_->client_watch = state_.client_watch;
  if (values_.tunnel && values_.tunnel->directive) {
    context_->set_directive(values_.tunnel->directive);
  }
  chain_run_.emplace(*state_.chain, *context_, message_);
  stage_ = Stage::kChain;
  return next();
}

HttpResponse ServedRequest::take_response() {
  if (response_) return std::move(*response_);
  if (!message_.response) {
    // Every chain ends with a response; this is a guard against a filter that broke that rule.
    KESTRO_ERROR(kTarget, "The filter chain left no response; answering 502.");
    return empty_response(502);
  }
  return std::move(*message_.response);
}

boost::asio::awaitable<HttpResponse> serve_request(HttpRequest request,
                                                   const ConnectionValues& values,
                                                   LastActivity& last_activity,
                                                   core::Clock& clock) {
  ConnectionRequestState state;
  co_return co_await serve_request(std::move(request), values, last_activity, clock, state);
}

boost::asio::awaitable<HttpResponse> serve_request(HttpRequest request,
                                                   const ConnectionValues& values,
                                                   LastActivity& last_activity, core::Clock& clock,
                                                   ConnectionRequestState& state) {
  ServedRequest served(std::move(request), values, last_activity, clock, state);
  for (auto work = served.next(); work.valid(); work = served.next()) co_await std::move(work);
  co_return served.take_response();
}

}  // namespace kestro::proxy::protocols::http
