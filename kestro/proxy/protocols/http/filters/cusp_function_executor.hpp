#pragma once

// Runs the directive's cusp functions: the proxy sends each credential function's HTTP request
// itself, takes the queried values out of the answer and caches each one in the credential cache
// under its variable name, for the time-to-live the answer gives. The injectors and request
// signing then find those values through credential resolution, whose lookups use the same keys.
// A function whose values are all cached and unexpired is not called. The request and the
// response are never changed.
//
// The values a function returns, the resolved inject filters of its request and the bodies it
// sends and receives are credentials: they go into the cache and the outgoing request only, never
// into a log line or the context.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/resolvers/credentials.hpp"

namespace kestro::proxy::protocols::http::filters {

// The seconds of a cache-time text: an optional "+", then decimal digits only, within 64 bits.
// Fails with "cannot parse integer from empty string", "invalid digit found in string" (also for
// a lone sign and any "-") or "number too large to fit in target type".
core::Result<std::uint64_t, std::string> parse_cache_time(std::string_view text);

// Holds only the credential cache and the resolution services: one object may serve every chain.
class CuspFunctionExecutor final : public Filter {
 public:
  // Its log target; a chain reads it to tell whether the step's DEBUG lines are wanted.
  static constexpr std::string_view kLogTarget =
      "kestro_proxy::protocols::http::filters::cusp_function_executor";

  explicit CuspFunctionExecutor(resolvers::CredentialCache cache,
                                resolvers::CredentialResolverServices services =
                                    resolvers::standard_credential_resolver_services())
      : cache_(std::move(cache)), services_(std::move(services)) {}

  // Runs the functions in order until one fails; the failure's text and Error severity go into
  // the context, and the values of the functions before it stay cached. Waits only when the
  // directive names functions.
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  boost::asio::awaitable<void> run_functions(shared::BaseContext& context);

  resolvers::CredentialCache cache_;
  resolvers::CredentialResolverServices services_;
};

}  // namespace kestro::proxy::protocols::http::filters
