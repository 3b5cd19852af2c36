#pragma once

// Obtains the directive that governs the request and stores it in the context, where the later
// filters read it. The request is described to the control plane by its Host header and the
// connection's addresses; a request for which no directive is obtained goes on through the chain
// without one, with the reason in the context's error message and severity.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/resolvers/directive.hpp"

namespace kestro::proxy::protocols::http::filters {

// Error texts that reach the client's access event.
inline constexpr std::string_view kUnableToParseDirective = "Kestro: Unable to parse directive.";
inline constexpr std::string_view kUnableToFetchDirectiveCredential =
    "Kestro: Unable to fetch directive credential.";
inline constexpr std::string_view kDirectiveHostMismatchPrefix =
    "Kestro: Directive host doesn't match original host: ";

// What a failed resolution leaves in the context: the severity, and for every kind but
// CannotGetDirective (which the control-plane client has logged) an ERROR line with the cause and
// a fixed error message.
void record_resolver_error(shared::BaseContext& context, const resolvers::ResolverError& error);

// Holds no per-request state: one object may serve every chain that shares its cache.
class DirectiveFetcher final : public Filter {
 public:
  explicit DirectiveFetcher(cache::DirectiveCacheHandle cache,
                            resolvers::DirectiveResolverServices services =
                                resolvers::standard_directive_resolver_services())
      : cache_(std::move(cache)), services_(std::move(services)) {}

  // Takes the directive at once when the client's assessments are at hand without waiting and
  // the cache holds it; otherwise waits for what is missing (a cache miss asks the control plane).
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  // From gathering the assessments on.
  boost::asio::awaitable<void> fetch(shared::BaseContext& context);
  // From a cache miss under `key` on, with the assessments in the context.
  boost::asio::awaitable<void> fetch_after_miss(shared::BaseContext& context, std::string key);

  cache::DirectiveCacheHandle cache_;
  resolvers::DirectiveResolverServices services_;
};

}  // namespace kestro::proxy::protocols::http::filters
