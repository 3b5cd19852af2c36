#include "kestro/proxy/resolvers/credentials.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <span>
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
// What a phase without collected data puts in its key.
const CollectedHttpDataList kNoCollectedData;

// ["A", "B"]: names are word characters only, so quoting needs no escapes.
std::string quoted_names(const NameViews& names) {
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

// Only a clock set near the end of its range could overflow; such an entry simply never ends.
core::Clock::SystemTime expiry(const core::Clock& clock, std::uint32_t lifetime_seconds) {
  using SystemTime = core::Clock::SystemTime;
  const SystemTime now = clock.system_now();
  const std::chrono::seconds lifetime(lifetime_seconds);
  return now > SystemTime::max() - lifetime ? SystemTime::max() : now + lifetime;
}

asio::awaitable<void> store(const CredentialCache& cache, cache::CredentialCacheKey key,
                            std::vector<Credential> credentials,
                            core::Clock::SystemTime expires_at) {
  auto& shared = cache.cache();
  const auto guard = co_await shared.lock.write();
  shared.map.insert(std::move(key),
                    std::make_shared<const std::vector<Credential>>(std::move(credentials)),
                    expires_at);
}

// Where the client of `request` connected from: whose assessments are gathered.
asio::ip::tcp::endpoint client_endpoint(const directive::DirectiveRequest& request) {
  return {request.connection_info.source_ip, request.connection_info.source_port};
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
    auto guard = shared.lock.try_read();
    if (!guard.owns_lock()) guard = co_await shared.lock.read();
    if (const auto* found = shared.map.get(key)) hit = **found;
  }
  co_return hit;
}

asio::awaitable<void> store_credentials(std::vector<std::string> names, std::string directive_id,
                                        const assessment::Assessments& assessments,
                                        CollectedHttpDataList collected_data,
                                        std::vector<Credential> credentials,
                                        core::Clock::SystemTime expires_at,
                                        const CredentialCache& cache) {
  auto key = cache::credential_cache_key(std::move(directive_id), assessments, std::move(names),
                                         std::move(collected_data));
  co_await store(cache, std::move(key), std::move(credentials), expires_at);
}

asio::awaitable<InjectResult> resolve_credentials(
    const protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    std::shared_ptr<controlplane::ControlPlaneClient> client, CredentialCache cache,
    CollectedHttpDataList collected_data, AgentProxyDirectiveFiltersInject inject,
    const CredentialResolverServices& services) {
  // Gathered on every call, also when nothing turns out to need resolving.
  const assessment::Assessments assessments =
      co_await services.gather_assessments(client_endpoint(request));
  co_return co_await resolve_credentials(context, request, assessments, std::move(client),
                                         std::move(cache), std::move(collected_data),
                                         std::move(inject), services);
}

asio::awaitable<const assessment::Assessments*> request_assessments(
    protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    const ClientAssessmentGathering& gather) {
  if (!context.assessments) {
    context.assessments =
        std::make_shared<const assessment::Assessments>(co_await gather(client_endpoint(request)));
  }
  co_return context.assessments.get();
}

const assessment::Assessments* request_assessments_now(
    protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    const ClientAssessmentGatheringNow& gather_now) {
  if (!context.assessments && gather_now) {
    context.assessments = gather_now(client_endpoint(request));
  }
  return context.assessments.get();
}

asio::awaitable<InjectResult> resolve_credentials(
    const protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    const assessment::Assessments& assessments,
    std::shared_ptr<controlplane::ControlPlaneClient> client, CredentialCache cache,
    CollectedHttpDataList collected_data, AgentProxyDirectiveFiltersInject inject,
    const CredentialResolverServices& services) {
  CredentialResolution resolution(context, request, assessments, client.get(), cache,
                                  collected_data, inject, services);
  if (auto done = resolution.run()) co_return std::move(*done);
  co_return co_await resolution.finish();
}

CredentialResolution::CredentialResolution(
    const protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    const assessment::Assessments& assessments, controlplane::ControlPlaneClient* client,
    const CredentialCache& cache, const CollectedHttpDataList& collected_data,
    const AgentProxyDirectiveFiltersInject& inject, const CredentialResolverServices& services,
    Outcome outcome)
    : context_(context),
      request_(request),
      assessments_(assessments),
      client_(client),
      cache_(cache),
      collected_data_(collected_data),
      source_(inject),
      services_(services),
      // The login kinds have one phase; every other kind has the four HTTP phases.
      phase_(std::holds_alternative<AgentProxyDirectiveFiltersInjectUsernamePassword>(inject.record)
                 ? Phase::kLogin
                 : Phase::kHeaders) {
  if (outcome == Outcome::kResolvedSection) resolved_.emplace(inject);
  if (const auto& directive = context.directive;
      directive && directive->server_workload.filters &&
      &directive->server_workload.filters->inject == &inject) {
    plan_ = directive.plan();
  }
}

void CredentialResolution::advance() {
  switch (phase_) {
    case Phase::kHeaders:
      phase_ = Phase::kSignature;
      break;
    case Phase::kSignature:
      phase_ = Phase::kQueryParams;
      break;
    case Phase::kQueryParams:
      phase_ = Phase::kBody;
      break;
    default:
      phase_ = Phase::kDone;
      break;
  }
}

CredentialResolution::PhaseResult CredentialResolution::phase_names() {
  names_.clear();
  owned_names_.clear();
  if (phase_ == Phase::kLogin) {
    owned_names_ = username_and_password_variables(
        std::get<AgentProxyDirectiveFiltersInjectUsernamePassword>(source_.record));
  } else {
    const auto& http = std::get<AgentProxyDirectiveFiltersInjectHTTP>(source_.record);
    switch (phase_) {
      case Phase::kHeaders:
        if (plan_ != nullptr) {
          names_.assign(plan_->header_credential_names.begin(),
                        plan_->header_credential_names.end());
          return {};
        }
        append_header_filter_variables(http.header_filters, names_);
        return {};
      case Phase::kSignature: {
        if (!http.signature) return {};
        // Never empty: the three signing parts, or the error.
        auto names = types::variables_to_resolve(*http.signature);
        if (!names) return core::unexpected(CredentialError{names.error().message()});
        owned_names_ = std::move(*names);
        break;
      }
      case Phase::kQueryParams:
        if (plan_ != nullptr) {
          names_.assign(plan_->query_credential_names.begin(), plan_->query_credential_names.end());
          return {};
        }
        append_query_param_filter_variables(http.query_param_filters, names_);
        return {};
      default:
        if (plan_ != nullptr) {
          names_.assign(plan_->body_credential_names.begin(), plan_->body_credential_names.end());
          return {};
        }
        append_body_filter_variables(http.body_filters, names_);
        return {};
    }
  }
  names_.assign(owned_names_.begin(), owned_names_.end());
  return {};
}

CredentialResolution::PhaseResult CredentialResolution::substitute(
    const std::vector<Credential>& credentials) {
  // A check puts the values of the signing and login parts into copies of them: those parts
  // are the values' only readers.
  SubstitutionResult done;
  if (phase_ == Phase::kLogin) {
    using Login = AgentProxyDirectiveFiltersInjectUsernamePassword;
    std::optional<Login> checked;
    auto& login = resolved_ ? std::get<Login>(resolved_->record)
                            : checked.emplace(std::get<Login>(source_.record));
    done = resolve_username_and_password(login, credentials);
    if (!done) return core::unexpected(CredentialError{std::move(done).error()});
    return {};
  }
  const auto& source = std::get<AgentProxyDirectiveFiltersInjectHTTP>(source_.record);
  auto* http =
      resolved_ ? &std::get<AgentProxyDirectiveFiltersInjectHTTP>(resolved_->record) : nullptr;
  switch (phase_) {
    case Phase::kHeaders:
      done = http != nullptr ? resolve_header_filter_variables(http->header_filters, credentials)
                             : check_header_filter_variables(source.header_filters, credentials);
      break;
    case Phase::kSignature: {
      std::optional<types::AwsSignature> checked;
      auto& signature = http != nullptr
                            ? std::get<types::AwsSignature>(*http->signature)
                            : checked.emplace(std::get<types::AwsSignature>(*source.signature));
      done = resolve_aws_signing_parts(signature, credentials);
      if (!done) {
        return core::unexpected(
            CredentialError{std::string(kInjectError) + ": " + std::move(done).error()});
      }
      return {};
    }
    case Phase::kQueryParams:
      done = http != nullptr
                 ? resolve_query_param_filter_variables(http->query_param_filters, credentials)
                 : check_query_param_filter_variables(source.query_param_filters, credentials);
      break;
    default:
      done = http != nullptr ? resolve_body_filter_variables(http->body_filters, credentials)
                             : check_body_filter_variables(source.body_filters, credentials);
      break;
  }
  if (!done) return core::unexpected(CredentialError{std::move(done).error()});
  return {};
}

void CredentialResolution::keep_header_credentials() {
  if (header_hit_ == nullptr) return;
  header_owner_ = *header_hit_;
  header_hit_ = nullptr;
}

std::optional<CredentialResolution::PhaseResult> CredentialResolution::run_phases() {
  if (!context_.directive) {
    return PhaseResult(
        core::unexpected(CredentialError{"No directive to resolve credentials for"}));
  }
  auto& shared = cache_.cache();
  // Whether the phase may have names to look up, as the directive's plan read them; the signing
  // part reads its own.
  const auto planned_names = [this](Phase phase) {
    switch (phase) {
      case Phase::kHeaders:
        return !plan_->header_credential_names.empty();
      case Phase::kQueryParams:
        return !plan_->query_credential_names.empty();
      case Phase::kBody:
        return !plan_->body_credential_names.empty();
      default:
        return true;
    }
  };
  for (; phase_ != Phase::kDone; advance()) {
    // A phase that the directive's plan found no names for has nothing to look up.
    if (plan_ != nullptr && !planned_names(phase_)) continue;
    if (auto named = phase_names(); !named) return named;
    if (names_.empty()) continue;
    // The signature phase neither logs its names nor refuses cusp-function variables.
    if (phase_ != Phase::kSignature) {
      KESTRO_DEBUG(kTarget, "Variables to be resolved: {}", quoted_names(names_));
    }
    // The signing keys and the login kinds belong to the directive, not to the request: no
    // collected data.
    const CollectedHttpDataList& collected_data =
        phase_ == Phase::kSignature || phase_ == Phase::kLogin ? kNoCollectedData : collected_data_;
    if (!shared_assessments_) shared_assessments_.emplace(assessments_);
    // Looked up by a view of the key's parts: a hit builds no key. Names already in the key's
    // order (one name, as a rule) are looked up as they are.
    NameViews sorted_names;
    std::span<const std::string_view> key_names = names_;
    if (!std::is_sorted(names_.begin(), names_.end())) {
      sorted_names = names_;
      std::sort(sorted_names.begin(), sorted_names.end());
      key_names = sorted_names;
    }
    const cache::CredentialCacheKeyView key{context_.directive->id, *shared_assessments_, key_names,
                                            collected_data};
    keep_header_credentials();
    const auto found = shared.try_get(key);
    if (found.value != nullptr) {
      if (phase_ == Phase::kHeaders && !resolved_) {
        header_hit_ = found.value;
        header_credentials_ = found.value->get();
      }
      // Put in as a plain call, and no copy of the cached values.
      if (auto done = substitute(**found.value); !done) return done;
      continue;
    }
    // The key is made before the names move: the view may read them.
    auto missed = static_cast<cache::CredentialCacheKey>(key);
    waiting_.emplace(Waiting{std::vector<std::string>(names_.begin(), names_.end()), collected_data,
                             std::move(missed), found.looked_up});
    return std::nullopt;
  }
  return PhaseResult();
}

asio::awaitable<CredentialResolution::PhaseResult> CredentialResolution::finish_phases() {
  while (true) {
    if (!waiting_) {
      if (auto done = run_phases()) co_return std::move(*done);
    }
    Waiting waiting = std::move(*waiting_);
    waiting_.reset();
    std::optional<std::vector<Credential>> hit;
    if (!waiting.looked_up) {
      auto& shared = cache_.cache();
      const auto guard = co_await shared.lock.read();
      if (const auto* found = shared.map.get(waiting.key)) hit = **found;
    }
    if (!hit) {
      auto asked = co_await ask_control_plane(std::move(waiting));
      if (!asked) co_return core::unexpected(std::move(asked).error());
      hit = std::move(*asked);
    }
    const std::vector<Credential>* credentials = &*hit;
    if (phase_ == Phase::kHeaders && !resolved_) {
      header_owner_ = std::make_shared<const std::vector<Credential>>(std::move(*hit));
      header_credentials_ = credentials = header_owner_.get();
    }
    auto done = substitute(*credentials);
    if (!done) co_return core::unexpected(std::move(done).error());
    advance();
  }
}

InjectResult CredentialResolution::section_result(PhaseResult done) {
  if (!done) return core::unexpected(std::move(done).error());
  return std::move(*resolved_);
}

std::optional<InjectResult> CredentialResolution::run() {
  auto done = run_phases();
  if (!done) return std::nullopt;
  return section_result(std::move(*done));
}

asio::awaitable<InjectResult> CredentialResolution::finish() {
  auto done = co_await finish_phases();
  co_return section_result(std::move(done));
}

std::optional<CredentialResolution::CheckResult> CredentialResolution::run_check() {
  return run_phases();
}

asio::awaitable<CredentialResolution::CheckResult> CredentialResolution::finish_check() {
  auto done = co_await finish_phases();
  // The caller reads them after more lookups of this thread may have changed its notes.
  keep_header_credentials();
  co_return std::move(done);
}

asio::awaitable<core::Result<std::vector<Credential>, CredentialError>>
CredentialResolution::ask_control_plane(Waiting waiting) {
  const bool filters = phase_ != Phase::kSignature;
  if (filters) {
    // Only the cusp-function executor produces these values; the control plane has none.
    std::vector<std::string> cusp_variables;
    for (const auto& name : waiting.names) {
      if (types::is_cusp_function_variable(name)) cusp_variables.push_back(name);
    }
    if (!cusp_variables.empty()) {
      co_return core::unexpected(CredentialError{
          "Found unresolved cusp function variables in filter: " + joined(cusp_variables)});
    }
  }

  // No lock is held here: the cache is only touched again to store the answer. The arguments are
  // named locals: GCC 12 mishandles temporaries made inside a co_await expression.
  std::string client_request = directive::directive_request_to_json(request_);
  std::string workload_assessment = assessments_.workload_assessment_json();
  std::string agent_assessment = assessments_.agent_assessment_json();
  auto answer = co_await client_->get_credentials(
      std::move(client_request), std::move(workload_assessment), std::move(agent_assessment),
      context_.directive->id, std::move(waiting.names), std::move(waiting.collected_data));
  if (!answer) {
    std::string message = std::string(kInjectError) + ": " + answer.error().message();
    // Every request that needs a credential not cached meets this while the control plane is
    // down.
    static core::log::LineThrottle throttle;
    if (filters) KESTRO_ERROR_THROTTLED(throttle, kTarget, "{}", message);
    co_return core::unexpected(CredentialError{std::move(message)});
  }
  co_await store(cache_, std::move(waiting.key), answer->credentials,
                 expiry(*services_.clock, answer->lifetime));
  co_return std::move(answer->credentials);
}

}  // namespace kestro::proxy::resolvers
