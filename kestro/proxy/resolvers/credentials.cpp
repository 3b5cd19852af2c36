#include "kestro/proxy/resolvers/credentials.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/core/log.hpp"
#include "kestro/core/random.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"
#include "kestro/proxy/resolvers/credential_substitution.hpp"

namespace kestro::proxy::resolvers {
namespace {

namespace asio = boost::asio;
using controlplane::CollectedHttpDataList;
using directive::AgentProxyDirectiveFiltersInject;
using directive::AgentProxyDirectiveFiltersInjectUsernamePassword;
using types::AgentProxyDirectiveFiltersInjectHTTP;

constexpr std::string_view kTarget = "kestro_proxy::resolvers::credentials";
constexpr std::string_view kInjectError =
    "Kestro encountered an error when trying to inject HTTP credentials";
constexpr std::chrono::seconds kPurgePeriod(60);

using CredentialsResult = core::Result<std::vector<Credential>, CredentialError>;
using PhaseResult = core::Result<void, CredentialError>;

// The filter phases and the login kinds log the names and refuse to ask the control plane for a
// cusp-function variable; the signature phase does neither.
enum class Asking { kFilters, kSignature };

// What every lookup of one resolution shares.
struct Lookup {
  const std::string& directive_id;
  const assessment::Assessments& assessments;
  const directive::DirectiveRequest& request;
  controlplane::ControlPlaneClient& client;
  const CredentialCache& cache;
  const core::Clock& clock;
};

// ["A", "B"]: names are word characters only, so quoting needs no escapes.
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

asio::awaitable<CredentialsResult> credentials_for_names(const Lookup& lookup,
                                                         std::vector<std::string> names,
                                                         CollectedHttpDataList collected_data,
                                                         Asking asking) {
  if (asking == Asking::kFilters) {
    KESTRO_DEBUG(kTarget, "Variables to be resolved: {}", quoted_names(names));
  }
  auto hit = co_await get_cached_credentials(names, lookup.directive_id, lookup.assessments,
                                             lookup.cache, collected_data);
  if (hit) co_return std::move(*hit);

  if (asking == Asking::kFilters) {
    // Only the cusp-function executor produces these values; the control plane has none.
    std::vector<std::string> cusp_variables;
    for (const auto& name : names) {
      if (types::is_cusp_function_variable(name)) cusp_variables.push_back(name);
    }
    if (!cusp_variables.empty()) {
      co_return core::unexpected(CredentialError{
          "Found unresolved cusp function variables in filter: " + joined(cusp_variables)});
    }
  }

  // No lock is held here: the cache is only touched again to store the answer.
  auto answer = co_await lookup.client.get_credentials(
      directive::directive_request_to_json(lookup.request),
      lookup.assessments.workload_assessment_json(), lookup.assessments.agent_assessment_json(),
      lookup.directive_id, names, collected_data);
  if (!answer) {
    std::string message = std::string(kInjectError) + ": " + answer.error().message();
    if (asking == Asking::kFilters) KESTRO_ERROR(kTarget, "{}", message);
    co_return core::unexpected(CredentialError{std::move(message)});
  }
  co_await store_credentials(std::move(names), lookup.directive_id, lookup.assessments,
                             std::move(collected_data), answer->credentials, answer->lifetime,
                             lookup.cache, lookup.clock);
  co_return std::move(answer->credentials);
}

// One filter phase: the names its filters refer to, their credentials, the substitution.
template <class Filter>
asio::awaitable<PhaseResult> resolve_filter_phase(
    const Lookup& lookup, std::vector<Filter>& filters, const CollectedHttpDataList& collected_data,
    std::vector<std::string> (*variables)(const std::vector<Filter>&),
    SubstitutionResult (*substitute)(std::vector<Filter>&, std::vector<Credential>)) {
  auto names = variables(filters);
  if (names.empty()) co_return PhaseResult{};
  auto credentials =
      co_await credentials_for_names(lookup, std::move(names), collected_data, Asking::kFilters);
  if (!credentials) co_return core::unexpected(std::move(credentials).error());
  auto done = substitute(filters, std::move(*credentials));
  if (!done) co_return core::unexpected(CredentialError{std::move(done).error()});
  co_return PhaseResult{};
}

asio::awaitable<PhaseResult> resolve_signature_phase(const Lookup& lookup,
                                                     types::SignatureKind& signature) {
  auto names = types::variables_to_resolve(signature);
  if (!names) co_return core::unexpected(CredentialError{names.error().message()});
  // The signing keys belong to the directive, not to the request: no collected data.
  auto credentials =
      co_await credentials_for_names(lookup, std::move(*names), nullptr, Asking::kSignature);
  if (!credentials) co_return core::unexpected(std::move(credentials).error());
  auto done =
      resolve_aws_signing_parts(std::get<types::AwsSignature>(signature), std::move(*credentials));
  if (!done) {
    co_return core::unexpected(
        CredentialError{std::string(kInjectError) + ": " + std::move(done).error()});
  }
  co_return PhaseResult{};
}

// Headers, signature, query parameters, body; the first failure ends the resolution.
asio::awaitable<PhaseResult> resolve_http_credentials(const Lookup& lookup,
                                                      AgentProxyDirectiveFiltersInjectHTTP& filters,
                                                      const CollectedHttpDataList& collected_data) {
  auto headers = co_await resolve_filter_phase<types::HeaderFilter>(
      lookup, filters.header_filters, collected_data, header_filter_variables,
      resolve_header_filter_variables);
  if (!headers) co_return headers;
  if (filters.signature) {
    auto signature = co_await resolve_signature_phase(lookup, *filters.signature);
    if (!signature) co_return signature;
  }
  auto query = co_await resolve_filter_phase<types::QueryParamFilter>(
      lookup, filters.query_param_filters, collected_data, query_param_filter_variables,
      resolve_query_param_filter_variables);
  if (!query) co_return query;
  co_return co_await resolve_filter_phase<types::BodyFilter>(lookup, filters.body_filters,
                                                             collected_data, body_filter_variables,
                                                             resolve_body_filter_variables);
}

// The login kinds never use the request's collected data.
asio::awaitable<PhaseResult> resolve_login(
    const Lookup& lookup, AgentProxyDirectiveFiltersInjectUsernamePassword& login) {
  auto names = username_and_password_variables(login);
  if (names.empty()) co_return PhaseResult{};
  auto credentials =
      co_await credentials_for_names(lookup, std::move(names), nullptr, Asking::kFilters);
  if (!credentials) co_return core::unexpected(std::move(credentials).error());
  auto done = resolve_username_and_password(login, std::move(*credentials));
  if (!done) co_return core::unexpected(CredentialError{std::move(done).error()});
  co_return PhaseResult{};
}

}  // namespace

CredentialCache credential_cache() {
  // The engine's runtime is not reachable from here, and the cache outlives any one connection:
  // the purge task runs on the blocking pool, which lives as long as the process. A purge only
  // waits on a timer and holds the write lock for one sweep, so it takes no pool thread for long.
  static const CredentialCache cache(core::blocking_pool().get_executor(), kPurgePeriod,
                                     core::system_clock(),
                                     cache::CredentialCacheKeyHash(*core::system_random()));
  return cache;
}

const CredentialResolverServices& standard_credential_resolver_services() {
  static const CredentialResolverServices services{
      standard_directive_resolver_services().gather_assessments, core::system_clock()};
  return services;
}

asio::awaitable<std::optional<std::vector<Credential>>> get_cached_credentials(
    std::vector<std::string> names, std::string directive_id,
    const assessment::Assessments& assessments, const CredentialCache& cache,
    CollectedHttpDataList collected_data) {
  const auto key = cache::credential_cache_key(std::move(directive_id), assessments,
                                               std::move(names), std::move(collected_data));
  auto& shared = cache.cache();
  std::optional<std::vector<Credential>> hit;
  {
    const auto guard = co_await shared.lock.read();
    if (const auto* found = shared.map.get(key)) hit = *found;
  }
  co_return hit;
}

asio::awaitable<void> store_credentials(std::vector<std::string> names, std::string directive_id,
                                        const assessment::Assessments& assessments,
                                        CollectedHttpDataList collected_data,
                                        std::vector<Credential> credentials,
                                        std::uint32_t lifetime_seconds,
                                        const CredentialCache& cache, const core::Clock& clock) {
  auto key = cache::credential_cache_key(std::move(directive_id), assessments, std::move(names),
                                         std::move(collected_data));
  using SystemTime = core::Clock::SystemTime;
  const SystemTime now = clock.system_now();
  const std::chrono::seconds lifetime(lifetime_seconds);
  // Only a clock set near the end of its range could overflow; such an entry simply never ends.
  const SystemTime expires_at =
      now > SystemTime::max() - lifetime ? SystemTime::max() : now + lifetime;
  auto& shared = cache.cache();
  const auto guard = co_await shared.lock.write();
  shared.map.insert(std::move(key), std::move(credentials), expires_at);
}

asio::awaitable<InjectResult> resolve_credentials(
    const protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    std::shared_ptr<controlplane::ControlPlaneClient> client, CredentialCache cache,
    CollectedHttpDataList collected_data, AgentProxyDirectiveFiltersInject inject,
    const CredentialResolverServices& services) {
  // Gathered on every call, also when nothing turns out to need resolving.
  const asio::ip::tcp::endpoint client_address(request.connection_info.source_ip,
                                               request.connection_info.source_port);
  const assessment::Assessments assessments = co_await services.gather_assessments(client_address);
  co_return co_await resolve_credentials(context, request, assessments, std::move(client),
                                         std::move(cache), std::move(collected_data),
                                         std::move(inject), services);
}

asio::awaitable<const assessment::Assessments*> request_assessments(
    protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    const ClientAssessmentGathering& gather) {
  if (!context.assessments) {
    const asio::ip::tcp::endpoint client_address(request.connection_info.source_ip,
                                                 request.connection_info.source_port);
    context.assessments.emplace(co_await gather(client_address));
  }
  co_return &*context.assessments;
}

asio::awaitable<InjectResult> resolve_credentials(
    const protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    const assessment::Assessments& assessments,
    std::shared_ptr<controlplane::ControlPlaneClient> client, CredentialCache cache,
    CollectedHttpDataList collected_data, AgentProxyDirectiveFiltersInject inject,
    const CredentialResolverServices& services) {
  if (!context.directive) {
    co_return core::unexpected(CredentialError{"No directive to resolve credentials for"});
  }
  const Lookup lookup{context.directive->id, assessments, request, *client, cache, *services.clock};

  PhaseResult done;
  if (auto* login = std::get_if<AgentProxyDirectiveFiltersInjectUsernamePassword>(&inject.record)) {
    done = co_await resolve_login(lookup, *login);
  } else {
    done = co_await resolve_http_credentials(
        lookup, std::get<AgentProxyDirectiveFiltersInjectHTTP>(inject.record), collected_data);
  }
  if (!done) co_return core::unexpected(std::move(done).error());
  co_return std::move(inject);
}

}  // namespace kestro::proxy::resolvers
