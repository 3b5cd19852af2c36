#include "kestro/proxy/protocols/http/request_chain.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "kestro/controlplane/proxy_metrics.hpp"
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
#include "kestro/proxy/protocols/snowflake/filters/error_builder_for_auth_error_response.hpp"
#include "kestro/proxy/protocols/unregistered_agent_delay.hpp"

namespace kestro::proxy::protocols::http {

namespace {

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

}  // namespace

FilterChainBuilder FilterChainBuilder::from_connection(const ConnectionValues& values) {
  FilterChainBuilder builder;
  builder.control_plane_client = values.services->control_plane_client;
  builder.application_protocol = values.services->application_protocol;
  builder.directive_cache = values.services->directive_cache;
  builder.event_queue = values.services->event_queue;
  builder.tunnelled = values.tunnel != nullptr;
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
  // The steps that act only for the directives whose plans name them.
  using cache::PlannedStep;
  const std::array<std::pair<Filter*, StepUse>, 6> planned{{
      {&filters::HttpDataCollector::shared_instance(),
       {PlannedStep::kDataCollection, filters::HttpDataCollector::kLogTarget}},
      {shared.cusp_function_executor.get(),
       {PlannedStep::kCuspFunctions, filters::CuspFunctionExecutor::kLogTarget}},
      {shared.headers_injector.get(),
       {PlannedStep::kHeaderInjection, filters::HeadersInjector::kLogTarget}},
      {shared.query_parameters_injector.get(),
       {PlannedStep::kQueryInjection, filters::QueryParametersInjector::kLogTarget}},
      {shared.body_injector.get(),
       {PlannedStep::kBodyInjection, filters::BodyInjector::kLogTarget}},
      {shared.signatory.get(), {PlannedStep::kSigning, filters::Signatory::kLogTarget}},
  }};
  chain.request_uses.resize(chain.request_steps.size());
  for (std::size_t index = 0; index < chain.request_steps.size(); ++index) {
    for (const auto& [step, use] : planned) {
      if (chain.request_steps[index] == step) chain.request_uses[index] = use;
    }
  }
  chain.forwarding = &shared.connect_to_server;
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

}  // namespace

const FilterChain& connection_chain(const ConnectionValues& values,
                                    std::unique_ptr<FilterChain>& own_chain) {
  auto shape = FilterChainBuilder::from_connection(values);
  // A tunnel names the process-wide directive cache, which the shared fetcher reads already:
  // its chain is the one every tunnel of its shape shares.
  if (shape.directive_cache && shape.control_plane_client &&
      shared_steps().is_process_directive_cache(shape.directive_cache)) {
    shape.directive_cache.reset();
  }
  if (shape.directive_cache || shape.event_queue) {
    own_chain = std::make_unique<FilterChain>(shape.build());
    return *own_chain;
  }
  return shared_chain(shape);
}

}  // namespace kestro::proxy::protocols::http
