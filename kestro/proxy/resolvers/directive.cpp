#include "kestro/proxy/resolvers/directive.hpp"

#include <boost/beast/core/string.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "kestro/assessment/lib.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/log.hpp"
#include "kestro/net/host_name.hpp"
#include "kestro/net/ip_address.hpp"

namespace kestro::proxy::resolvers {
namespace {

namespace asio = boost::asio;
using directive::AgentProxyDirective;
using directive::DirectiveRequest;

constexpr std::string_view kTarget = "kestro_proxy::resolvers";

asio::awaitable<assessment::Assessments> gather_with_proxy_settings(
    asio::ip::tcp::endpoint client_address) {
  const auto settings = assessment::proxy_assessment_settings();
  // The process-wide gathering, one frame fewer than through the overload that makes it.
  const assessment::GatheringContext context = assessment::process_gathering_context();
  co_return co_await assessment::gather_assessments(context, *settings, core::process_environment(),
                                                    client_address);
}

std::shared_ptr<const assessment::Assessments> gather_now_with_proxy_settings(
    asio::ip::tcp::endpoint client_address) {
  // The process-wide holder, cache and host gatherer never change: taken once, not per request.
  static const assessment::GatheringContext context = assessment::process_gathering_context();
  const auto settings = assessment::proxy_assessment_settings();
  return assessment::try_gather_shared_assessments(context, settings, core::process_environment(),
                                                   client_address);
}

// An IPv4 address in dotted-decimal form or an IPv6 address in its textual form: no brackets, no
// port, no zone.
bool is_plain_ip_address(std::string_view host) { return net::parse_ip_text(host).has_value(); }

}  // namespace

const DirectiveResolverServices& standard_directive_resolver_services() {
  static const DirectiveResolverServices services{gather_with_proxy_settings, core::system_clock(),
                                                  gather_now_with_proxy_settings};
  return services;
}

namespace {

// The host checks of a resolved directive.
SharedDirectiveResult checked(SharedDirectiveResult resolved, const DirectiveRequest& request) {
  if (!resolved) return resolved;
  // The directive whose host this thread found valid last: a worker's warm requests are handed
  // the same directive request after request, and its host is read once. Held, so that its
  // address names it alone.
  thread_local cache::DirectiveRef valid_host;
  if (resolved->get() != valid_host.get()) {
    if (auto valid = validate_directive_hostname(**resolved); !valid) {
      return core::unexpected(ResolverError::cannot_parse_directive(std::move(valid).error()));
    }
    valid_host = *resolved;
  }
  if (auto match = check_directive_host_match(**resolved, request); !match) {
    return core::unexpected(ResolverError::directive_host_mismatch(std::move(match).error()));
  }
  return resolved;
}

// The cache lookup under `key`, then fetch_directive on a miss; a hit is shared with the cache.
asio::awaitable<SharedDirectiveResult> shared_lookup_or_fetch(
    const DirectiveRequest& request, const assessment::Assessments& assessments,
    const std::string& key, std::shared_ptr<controlplane::ControlPlaneClient> client,
    cache::DirectiveCacheHandle cache, const DirectiveResolverServices& services) {
  std::shared_ptr<const AgentProxyDirective> hit;
  {
    const auto guard = co_await cache->lock.read();
    hit = cache->cache->get_shared(key);
  }
  if (hit) co_return hit;
  auto fetched =
      co_await fetch_directive(request, std::move(client), assessments, std::move(cache), services);
  if (!fetched) co_return core::unexpected(std::move(fetched).error());
  co_return cache::make_planned_directive(std::move(*fetched));
}

// The cached directive under `key` as a plain call, when it is known without waiting for the read
// lock; else none, and shared_lookup_or_fetch takes its turn.
cache::DirectiveRef cached_directive(const cache::DirectiveCacheHandle& cache,
                                     const std::string& key) {
  return cache->try_get_shared(key);
}

void log_assessments(const assessment::Assessments& assessments) {
  // The documents carry identity tokens and signed requests: only their redacted form is logged.
  KESTRO_DEBUG(kTarget, "Assessment is: {}", assessment::redacted_log_form(assessments));
}

}  // namespace

asio::awaitable<assessment::Assessments> gather_request_assessments(
    const DirectiveRequest& request, const DirectiveResolverServices& services) {
  const asio::ip::tcp::endpoint client_address(request.connection_info.source_ip,
                                               request.connection_info.source_port);
  co_return co_await services.gather_assessments(client_address);
}

asio::awaitable<DirectiveResult> check_directive_host(
    const DirectiveRequest& request, std::shared_ptr<controlplane::ControlPlaneClient> client,
    cache::DirectiveCacheHandle cache, const DirectiveResolverServices& services) {
  auto resolved = checked(
      co_await resolve_directive(request, std::move(client), std::move(cache), services), request);
  if (!resolved) co_return core::unexpected(std::move(resolved).error());
  // A tunnel holds a directive of its own for as long as it lasts.
  co_return AgentProxyDirective(**resolved);
}

const std::string& directive_lookup_key(const DirectiveRequest& request,
                                        const assessment::Assessments& assessments,
                                        cache::ConnectionDirectiveKey& kept_key) {
  log_assessments(assessments);
  return cache::directive_cache_key(request, assessments, kept_key);
}

std::optional<SharedDirectiveResult> cached_directive_host(
    const DirectiveRequest& request, const std::string& key,
    const cache::DirectiveCacheHandle& cache, cache::ConnectionDirectiveKey* kept_key) {
  if (kept_key == nullptr || &kept_key->key != &key) {
    auto hit = cached_directive(cache, key);
    if (!hit) return std::nullopt;
    return checked(std::move(hit), request);
  }
  // The same key of the same request: its last hit passed the host checks for this request.
  if (const auto* found = kept_key->found_in(*cache)) return SharedDirectiveResult(*found);
  cache::DirectiveCaching::SystemTime expires_at{};
  // Read before the lookup: a hit is at least as new as this generation, and a change after it
  // moves the generation on.
  const std::uint64_t generation = cache->cache->generation();
  auto hit = cache->try_get_shared(key, &expires_at);
  if (!hit) return std::nullopt;
  auto result = checked(std::move(hit), request);
  if (result) kept_key->found = {cache.get(), generation, *result, expires_at};
  return result;
}

asio::awaitable<SharedDirectiveResult> directive_host_after_miss(
    const DirectiveRequest& request, const assessment::Assessments& assessments, std::string key,
    std::shared_ptr<controlplane::ControlPlaneClient> client, cache::DirectiveCacheHandle cache,
    const DirectiveResolverServices& services) {
  co_return checked(co_await shared_lookup_or_fetch(request, assessments, key, std::move(client),
                                                    std::move(cache), services),
                    request);
}

asio::awaitable<SharedDirectiveResult> check_directive_host(
    const DirectiveRequest& request, const assessment::Assessments& assessments,
    cache::ConnectionDirectiveKey& kept_key,
    std::shared_ptr<controlplane::ControlPlaneClient> client, cache::DirectiveCacheHandle cache,
    const DirectiveResolverServices& services) {
  // resolve_directive's steps, with a cache hit taken as a plain call.
  const std::string& key = directive_lookup_key(request, assessments, kept_key);
  if (auto hit = cached_directive_host(request, key, cache)) co_return std::move(*hit);
  co_return checked(co_await shared_lookup_or_fetch(request, assessments, key, std::move(client),
                                                    std::move(cache), services),
                    request);
}

asio::awaitable<SharedDirectiveResult> resolve_directive(
    const DirectiveRequest& request, std::shared_ptr<controlplane::ControlPlaneClient> client,
    cache::DirectiveCacheHandle cache, const DirectiveResolverServices& services) {
  const assessment::Assessments assessments =
      co_await gather_request_assessments(request, services);
  log_assessments(assessments);
  co_return co_await shared_lookup_or_fetch(request, assessments,
                                            cache::directive_cache_key(request, assessments),
                                            std::move(client), std::move(cache), services);
}

asio::awaitable<DirectiveResult> fetch_directive(
    const DirectiveRequest& request, std::shared_ptr<controlplane::ControlPlaneClient> client,
    const assessment::Assessments& assessments, cache::DirectiveCacheHandle cache,
    const DirectiveResolverServices& services) {
  KESTRO_DEBUG(kTarget, "Getting directive.");
  auto answer = co_await client->get_directive(directive::directive_request_to_json(request),
                                               assessments.workload_assessment_json(),
                                               assessments.agent_assessment_json());
  client.reset();
  if (!answer) {
    const auto& error = answer.error();
    // The control-plane client has logged the failed call already.
    if (error.kind() == controlplane::ControlPlaneError::Kind::PayloadParseFailure) {
      co_return core::unexpected(
          ResolverError::cannot_parse_directive(error.text().value_or(std::string())));
    }
    co_return core::unexpected(ResolverError::cannot_get_directive(error.message()));
  }

  check_tenant_policy(answer->directive);
  if (!answer->lifetime) co_return std::move(answer->directive);

  using SystemTime = core::Clock::SystemTime;
  const SystemTime now = services.clock->system_now();
  const std::chrono::seconds lifetime(*answer->lifetime);
  if (now > SystemTime::max() - lifetime) {
    KESTRO_ERROR(kTarget,
                 "Directive TTL from the backend is malformed. Skipping directive caching.");
    co_return std::move(answer->directive);
  }
  {
    const auto guard = co_await cache->lock.write();
    cache->cache->insert(cache::directive_cache_key(request, assessments), answer->directive,
                         now + lifetime);
  }
  co_return std::move(answer->directive);
}

void check_tenant_policy(const AgentProxyDirective& directive) {
  std::string_view problem;
  if (!directive.client_workload) {
    problem = "No Client Workload!";
  } else if (!directive.client_workload->id) {
    problem = "No Client Workload ID!";
  } else if (!directive.client_workload->name) {
    problem = "No Client Workload Name!";
  } else {
    return;
  }
  KESTRO_ERROR(kTarget, "Failed to use tenant policy: {} Context ID: {}", problem, directive.id);
  KESTRO_DEBUG(kTarget, "Check the Agent Proxy and admin console configurations");
}

core::Result<void, std::string> validate_directive_hostname(const AgentProxyDirective& directive) {
  const auto& endpoint = directive.server_workload.service_endpoint;
  if (!endpoint) return {};
  const std::string& host = endpoint->host;
  if (is_plain_ip_address(host)) return {};
  if (host.find(':') == std::string::npos && net::is_valid_host_name(host)) return {};
  std::string error = "Invalid hostname " + host;
  KESTRO_ERROR(kTarget, "{}", error);
  return core::unexpected(std::move(error));
}

core::Result<void, std::string> check_directive_host_match(const AgentProxyDirective& directive,
                                                           const DirectiveRequest& request) {
  const auto& endpoint = directive.server_workload.service_endpoint;
  if (!endpoint) return {};
  const std::string& requested = request.connection_info.target_host;
  // Host names are case-insensitive: a directive that writes the host in capitals names the same
  // host as the request. Only ASCII letters fold, as in the classic locale; no locale is looked
  // up per request.
  if (boost::beast::iequals(endpoint->host, requested)) return {};
  return core::unexpected("Directive host '" + endpoint->host +
                          "' does not match the original host '" + requested + "'");
}

}  // namespace kestro::proxy::resolvers
