#pragma once

// Directive resolution (log target kestro_proxy::resolvers): the directive that the control plane
// issues for one client-workload connection. The client's assessments are gathered, the directive
// is looked up in the shared directive cache under the key of the request and the assessments,
// fetched from the control plane on a miss and cached for the lifetime it announced, and its
// target host is checked before it is handed back.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestro/assessment/documents.hpp"
#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/result.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/directive/directive_request.hpp"
#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/resolvers/resolver_error.hpp"

namespace kestro::proxy::resolvers {

using DirectiveResult = core::Result<directive::AgentProxyDirective, ResolverError>;
// A directive as the cache shares it: read-only, never copied on the request path.
using SharedDirectiveResult = core::Result<cache::DirectiveRef, ResolverError>;

// Gathers the assessments of the client at the given socket address, with no collection
// requests of a directive. Never fails: what cannot be gathered is left out.
using ClientAssessmentGathering =
    std::function<boost::asio::awaitable<assessment::Assessments>(boost::asio::ip::tcp::endpoint)>;

// The same gathering as a plain call, when it can be done without waiting (every source answers
// from what is kept), as a record shared read-only; null otherwise, with nothing logged or changed.
using ClientAssessmentGatheringNow =
    std::function<std::shared_ptr<const assessment::Assessments>(boost::asio::ip::tcp::endpoint)>;

// What the resolution works with besides its arguments.
struct DirectiveResolverServices {
  ClientAssessmentGathering gather_assessments;
  // Expiry times of cached directives are read from its wall clock.
  std::shared_ptr<core::Clock> clock;
  // Tried before gather_assessments by a step that would rather not wait; may be empty.
  ClientAssessmentGatheringNow gather_assessments_now = {};
};

// The assessment gathering of the process with the settings of the current proxy configuration,
// and the system clock.
const DirectiveResolverServices& standard_directive_resolver_services();

// The entry: resolve_directive, then the two host checks. An invalid target host gives
// CannotParseDirective, a target host other than the requested one DirectiveHostMismatch.
boost::asio::awaitable<DirectiveResult> check_directive_host(
    const directive::DirectiveRequest& request,
    std::shared_ptr<controlplane::ControlPlaneClient> client, cache::DirectiveCacheHandle cache,
    const DirectiveResolverServices& services = standard_directive_resolver_services());

// check_directive_host with the client's assessments already gathered, and the connection's
// directive key, which is kept while the request and the assessments stay the same. A cached
// directive comes back shared with the cache.
boost::asio::awaitable<SharedDirectiveResult> check_directive_host(
    const directive::DirectiveRequest& request, const assessment::Assessments& assessments,
    cache::ConnectionDirectiveKey& kept_key,
    std::shared_ptr<controlplane::ControlPlaneClient> client, cache::DirectiveCacheHandle cache,
    const DirectiveResolverServices& services);

// check_directive_host in two parts, for a step that takes a cache hit without waiting. First,
// as plain calls: the assessments are logged and the connection's key is taken
// (directive_lookup_key), then the cache is read if its read lock is granted at once
// (cached_directive_host: the checked hit, or none). Then, only after none, the waiting rest with
// the same key (directive_host_after_miss). Together they give what check_directive_host gives.
const std::string& directive_lookup_key(const directive::DirectiveRequest& request,
                                        const assessment::Assessments& assessments,
                                        cache::ConnectionDirectiveKey& kept_key);
// With `kept_key` (the connection's, which made `key`), a connection's warm request takes the
// directive its last request found while that is still what the lookup would give (see
// ConnectionDirectiveKey::found), and a new checked hit is kept there.
std::optional<SharedDirectiveResult> cached_directive_host(
    const directive::DirectiveRequest& request, const std::string& key,
    const cache::DirectiveCacheHandle& cache, cache::ConnectionDirectiveKey* kept_key = nullptr);
boost::asio::awaitable<SharedDirectiveResult> directive_host_after_miss(
    const directive::DirectiveRequest& request, const assessment::Assessments& assessments,
    std::string key, std::shared_ptr<controlplane::ControlPlaneClient> client,
    cache::DirectiveCacheHandle cache, const DirectiveResolverServices& services);

// Gathers the client's assessments, then answers from the cache or, on a miss, fetch_directive,
// through the same lookup as a request's resolution. The directive comes back shared.
boost::asio::awaitable<SharedDirectiveResult> resolve_directive(
    const directive::DirectiveRequest& request,
    std::shared_ptr<controlplane::ControlPlaneClient> client, cache::DirectiveCacheHandle cache,
    const DirectiveResolverServices& services = standard_directive_resolver_services());

// The client's assessments, gathered as the resolution gathers them for `request`.
boost::asio::awaitable<assessment::Assessments> gather_request_assessments(
    const directive::DirectiveRequest& request, const DirectiveResolverServices& services);

// Asks the control plane for the directive, with no lock held, and caches it when the answer
// announced a lifetime whose expiry can be represented. A failed fetch caches nothing.
boost::asio::awaitable<DirectiveResult> fetch_directive(
    const directive::DirectiveRequest& request,
    std::shared_ptr<controlplane::ControlPlaneClient> client,
    const assessment::Assessments& assessments, cache::DirectiveCacheHandle cache,
    const DirectiveResolverServices& services = standard_directive_resolver_services());

// Logs at ERROR when the directive lacks its client workload, or that workload its id or name;
// the directive is used all the same.
void check_tenant_policy(const directive::AgentProxyDirective& directive);

// Success without a service endpoint, or when its host is a plain IPv4 or IPv6 address or a valid
// host name; else "Invalid hostname <host>", also logged at ERROR.
core::Result<void, std::string> validate_directive_hostname(
    const directive::AgentProxyDirective& directive);

// Success without a service endpoint or when its host equals the requested host in any letter
// case (host names are case-insensitive); else the mismatch text. Logs nothing.
core::Result<void, std::string> check_directive_host_match(
    const directive::AgentProxyDirective& directive, const directive::DirectiveRequest& request);

}  // namespace kestro::proxy::resolvers
