#pragma once

// Puts credentials into the request's headers: the directive's header filters, with their "$NAME"
// references replaced by credential values, set or remove request headers. Also the pieces that
// every credential injector shares: reading the directive's HTTP inject filters in place, the
// resolution of a copy of its inject section (or its check, for a step that writes the values
// itself), and the record of one injection attempt.
//
// Resolved values are credentials: they go into the request and nowhere else (no log line, no
// other context field).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/log.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/resolvers/credentials.hpp"
#include "kestro/types/filter.hpp"

namespace kestro::proxy::protocols::http::filters {

// The HTTP inject filters of an inject section or a directive, read in place: present for the
// http and snowflake kinds, none for the login kinds or a directive without an inject section.
const types::AgentProxyDirectiveFiltersInjectHTTP* http_inject_filters(
    const directive::AgentProxyDirectiveFiltersInject& inject);
const types::AgentProxyDirectiveFiltersInjectHTTP* http_inject_filters(
    const directive::AgentProxyDirective& directive);

// What a credential injector holds: the credential cache and what resolution works with. It has
// no per-request state, so one object serves every chain.
class CredentialInjection {
 public:
  CredentialInjection(resolvers::CredentialCache cache,
                      resolvers::CredentialResolverServices services)
      : cache_(std::move(cache)), services_(std::move(services)) {}

  // The HTTP inject filters of a copy of the context's directive's inject section, with their
  // references resolved. None when the context lacks the directive, its directive request, its
  // control-plane client or HTTP inject filters (a request context always has the middle two once
  // it has a directive), and when resolution failed: then the failure is in the context, and
  // logged at ERROR under `error_log_target` when one is given, through `throttle` (the caller's
  // own: a failure that every request meets while the control plane is down is not a line per
  // request).
  using ResolvedFilters = std::optional<types::AgentProxyDirectiveFiltersInjectHTTP>;
  boost::asio::awaitable<ResolvedFilters> resolve_http_filters(
      shared::BaseContext& context, std::optional<std::string_view> error_log_target,
      core::log::LineThrottle* throttle = nullptr) const;

  // The same resolution made to check (see resolvers::CredentialResolution), for a step that
  // writes the header values itself: true when every phase resolves, and then `pending` holds
  // the header filters' credentials; false where resolve_http_filters gives none, with the same
  // failure in the context and the log. First as a plain call: its outcome when the assessments
  // are in the context and the credential cache answers every phase at once; else none, and
  // `pending` holds the resolution begun (or nothing, when the assessments must still be
  // gathered). Then, only after none, the waiting rest with that `pending`.
  std::optional<bool> try_check_http_filters(
      shared::BaseContext& context, std::string_view error_log_target,
      core::log::LineThrottle* throttle,
      std::optional<resolvers::CredentialResolution>& pending) const;
  boost::asio::awaitable<bool> finish_check_http_filters(
      shared::BaseContext& context, std::optional<resolvers::CredentialResolution>& pending,
      std::string_view error_log_target, core::log::LineThrottle* throttle) const;

 private:
  using Outcome = resolvers::CredentialResolution::Outcome;
  // Whether the context has what resolution needs besides the assessments.
  static bool resolvable(const shared::BaseContext& context);
  resolvers::CredentialResolution begin(shared::BaseContext& context,
                                        const assessment::Assessments& assessments,
                                        Outcome outcome) const;
  // What a failed resolution leaves in the context and the log.
  static void record_failure(shared::BaseContext& context, resolvers::CredentialError error,
                             std::optional<std::string_view> error_log_target,
                             core::log::LineThrottle* throttle);

  resolvers::CredentialCache cache_;
  resolvers::CredentialResolverServices services_;
};

// The outcome of one injection attempt over the filters of one list. One entry per attempt goes
// to credential_injection_results: kInjectionSucceeded when every filter was applied, else
// kInjectionFailed, with the first failure's text and Error severity in the context. The event
// result becomes Modified when at least one filter was applied.
class InjectionOutcome {
 public:
  void applied() { applied_any_ = true; }
  // `text` never holds a credential value.
  void failed(std::string text) {
    if (!failure_) failure_ = std::move(text);
  }
  void record(shared::BaseContext& context) &&;

 private:
  bool applied_any_ = false;
  std::optional<std::string> failure_;
};

class HeadersInjector final : public Filter {
 public:
  // Its log target; a chain reads it to tell whether the step's DEBUG lines are wanted.
  static constexpr std::string_view kLogTarget =
      "kestro_proxy::protocols::http::filters::headers_injector";

  explicit HeadersInjector(resolvers::CredentialCache cache,
                           resolvers::CredentialResolverServices services =
                               resolvers::standard_credential_resolver_services())
      : injection_(std::move(cache), std::move(services)) {}

  // Waits for the credentials only when the directive has something to inject here and the
  // credential cache does not hold them all.
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  boost::asio::awaitable<void> inject(shared::BaseContext& context, WorkloadMessage& message,
                                      std::optional<resolvers::CredentialResolution> pending);

  CredentialInjection injection_;
};

}  // namespace kestro::proxy::protocols::http::filters
