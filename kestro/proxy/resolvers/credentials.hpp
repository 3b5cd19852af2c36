#pragma once

// Credential resolution (log target kestro_proxy::resolvers::credentials): the values that the
// variable references ("$NAME") of a directive's inject filters stand for. The client's
// assessments are gathered, the credentials are taken from the process-wide credential cache or,
// on a miss, asked of the control plane and cached for the lifetime it announced, and the
// references are replaced in a copy of the inject section.
//
// Credential values are secrets: nothing here logs a value, a resolved filter or a key's
// assessments in the clear.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestro/assessment/documents.hpp"
#include "kestro/controlplane/commands.hpp"
#include "kestro/controlplane/credential_records.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/result.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/directive/directive_request.hpp"
#include "kestro/proxy/cache/credential_cache_key.hpp"
#include "kestro/proxy/resolvers/credential_substitution.hpp"
#include "kestro/proxy/resolvers/directive.hpp"
#include "kestro/types/ttl_cache_with_purging.hpp"

namespace kestro::controlplane {
class ControlPlaneClient;
}  // namespace kestro::controlplane

namespace kestro::proxy::protocols::shared {
struct BaseContext;
}  // namespace kestro::proxy::protocols::shared

namespace kestro::proxy::resolvers {

using Credential = controlplane::Credential;

// The credentials of one cache entry, shared read-only with the readers that keep a hit.
using SharedCredentials = std::shared_ptr<const std::vector<Credential>>;

// The process-wide credential cache: copies share one map, its lock and its purge task.
using CredentialCache = types::TtlCacheWithPurging<cache::CredentialCacheKey, SharedCredentials,
                                                   cache::CredentialCacheKeyHash>;

// A handle to the process-wide cache, made with its purge task (every 60 s) on the first call.
CredentialCache credential_cache();

// A resolution failure; `message` is the text that callers log and put in the context.
struct CredentialError {
  std::string message;
  friend bool operator==(const CredentialError&, const CredentialError&) = default;
};

using InjectResult = core::Result<directive::AgentProxyDirectiveFiltersInject, CredentialError>;

// What resolution works with besides its arguments: the assessment gathering and the clock whose
// wall time stamps the cache entries' expiry.
struct CredentialResolverServices {
  ClientAssessmentGathering gather_assessments;
  std::shared_ptr<core::Clock> clock;
};

// The assessment gathering of the process with the proxy configuration's settings, and the
// system clock.
const CredentialResolverServices& standard_credential_resolver_services();

// The cached credentials for exactly these names (in any order), this directive, these
// assessments and this collected data, when an entry is there and has not expired. The read lock
// is held only for the lookup and the copy.
boost::asio::awaitable<std::optional<std::vector<Credential>>> get_cached_credentials(
    std::vector<std::string> names, std::string directive_id,
    const assessment::Assessments& assessments, const CredentialCache& cache,
    controlplane::CollectedHttpDataList collected_data);

// Stores the credentials under the key of the same four parts until `expires_at` (an expiry not
// after now: stored but never returned); replaces an entry of an equal key. The write lock is
// held only for the insertion.
boost::asio::awaitable<void> store_credentials(std::vector<std::string> names,
                                               std::string directive_id,
                                               const assessment::Assessments& assessments,
                                               controlplane::CollectedHttpDataList collected_data,
                                               std::vector<Credential> credentials,
                                               core::Clock::SystemTime expires_at,
                                               const CredentialCache& cache);

// The entry. `context.directive` must be present (without it the result is an error). Returns
// `inject` with every variable reference of its filters replaced, or the error of the first phase
// that failed.
boost::asio::awaitable<InjectResult> resolve_credentials(
    const protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    std::shared_ptr<controlplane::ControlPlaneClient> client, CredentialCache cache,
    controlplane::CollectedHttpDataList collected_data,
    directive::AgentProxyDirectiveFiltersInject inject,
    const CredentialResolverServices& services = standard_credential_resolver_services());

// The same with the client's assessments already gathered for this request.
boost::asio::awaitable<InjectResult> resolve_credentials(
    const protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    const assessment::Assessments& assessments,
    std::shared_ptr<controlplane::ControlPlaneClient> client, CredentialCache cache,
    controlplane::CollectedHttpDataList collected_data,
    directive::AgentProxyDirectiveFiltersInject inject, const CredentialResolverServices& services);

// One resolution of an inject section, in two parts: `run` goes through the phases as plain calls
// for as long as the credential cache answers at once, and `finish` does what is left, waiting for
// the cache's lock or the control plane where a phase must. A warm request is resolved by `run`
// alone, without a coroutine. Both give what resolve_credentials gives, which is run, then finish
// when run gave nothing.
//
// A resolution made to check (Outcome::kChecked) goes through the same phases, asks and caches
// the same, and fails as the other would, but neither copies the section nor puts a value in
// it: run_check and finish_check say whether every phase resolves, and the credentials of the
// header filters stay at hand for a caller that writes those values where they go.
class CredentialResolution {
 public:
  enum class Outcome : std::uint8_t { kResolvedSection, kChecked };

  // Everything given by reference must outlive the resolution; `client` is only used on a miss.
  CredentialResolution(const protocols::shared::BaseContext& context,
                       const directive::DirectiveRequest& request,
                       const assessment::Assessments& assessments,
                       controlplane::ControlPlaneClient* client, const CredentialCache& cache,
                       const controlplane::CollectedHttpDataList& collected_data,
                       const directive::AgentProxyDirectiveFiltersInject& inject,
                       const CredentialResolverServices& services,
                       Outcome outcome = Outcome::kResolvedSection);
  // The section is read where it is for as long as the resolution runs: never a temporary.
  CredentialResolution(const protocols::shared::BaseContext&, const directive::DirectiveRequest&,
                       const assessment::Assessments&, controlplane::ControlPlaneClient*,
                       const CredentialCache&, const controlplane::CollectedHttpDataList&,
                       directive::AgentProxyDirectiveFiltersInject&&,
                       const CredentialResolverServices&,
                       Outcome = Outcome::kResolvedSection) = delete;

  // The outcome when no phase had to wait; none when `finish` must go on.
  std::optional<InjectResult> run();
  // The outcome, after `run` gave none (or in place of it).
  boost::asio::awaitable<InjectResult> finish();

  // The same for a resolution made to check.
  using CheckResult = core::Result<void, CredentialError>;
  std::optional<CheckResult> run_check();
  boost::asio::awaitable<CheckResult> finish_check();
  // After a check that succeeded: the credentials that the header filters' references were
  // resolved with; null when they refer to none.
  const std::vector<Credential>* header_credentials() const { return header_credentials_; }

 private:
  enum class Phase : std::uint8_t { kHeaders, kSignature, kQueryParams, kBody, kLogin, kDone };
  // A phase whose credentials the cache did not give at once.
  struct Waiting {
    // As the filters refer to them: the order that is logged and asked for.
    std::vector<std::string> names;
    controlplane::CollectedHttpDataList collected_data;
    cache::CredentialCacheKey key;
    // False when the read lock was not granted at once, so the cache has not been looked at.
    bool looked_up;
  };
  using PhaseResult = core::Result<void, CredentialError>;

  // The phase's names into names_, as views.
  PhaseResult phase_names();
  PhaseResult substitute(const std::vector<Credential>& credentials);
  void advance();
  // The phases from the current one, as plain calls; none when one must wait.
  std::optional<PhaseResult> run_phases();
  boost::asio::awaitable<PhaseResult> finish_phases();
  // Holds the header filters' credentials by a count of their own before this thread's note of
  // the hit they were read from can change.
  void keep_header_credentials();
  InjectResult section_result(PhaseResult done);
  boost::asio::awaitable<core::Result<std::vector<Credential>, CredentialError>> ask_control_plane(
      Waiting waiting);

  const protocols::shared::BaseContext& context_;
  const directive::DirectiveRequest& request_;
  const assessment::Assessments& assessments_;
  controlplane::ControlPlaneClient* client_;
  const CredentialCache& cache_;
  const controlplane::CollectedHttpDataList& collected_data_;
  const directive::AgentProxyDirectiveFiltersInject& source_;
  const CredentialResolverServices& services_;
  // The plan of the context's directive when the section is that directive's own: the phases'
  // names are read from it rather than from the filters.
  const cache::DirectivePlan* plan_ = nullptr;
  // The section with the references replaced; only for Outcome::kResolvedSection.
  std::optional<directive::AgentProxyDirectiveFiltersInject> resolved_;
  Phase phase_;
  std::optional<Waiting> waiting_;
  // The assessments as the cache keys share them, made for the first key.
  std::optional<assessment::SharedAssessments> shared_assessments_;
  // The current phase's names: views into the section or, for the signing and login parts,
  // into owned_names_.
  NameViews names_;
  std::vector<std::string> owned_names_;
  // The header filters' credentials: in this thread's note of a cache hit (header_hit_) until a
  // later lookup or a wait, then held by header_owner_.
  const std::vector<Credential>* header_credentials_ = nullptr;
  const SharedCredentials* header_hit_ = nullptr;
  SharedCredentials header_owner_;
};

// The request's assessments in the context, gathered for `request` by `services` unless an
// earlier filter of the request has gathered them already.
boost::asio::awaitable<const assessment::Assessments*> request_assessments(
    protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    const ClientAssessmentGathering& gather);

// The same as a plain call: the context's assessments, or those `gather_now` gives for
// `request` without waiting, put into the context. Null when neither is at hand (or `gather_now`
// is empty); then request_assessments gathers them.
const assessment::Assessments* request_assessments_now(
    protocols::shared::BaseContext& context, const directive::DirectiveRequest& request,
    const ClientAssessmentGatheringNow& gather_now);

}  // namespace kestro::proxy::resolvers
