#pragma once

// Puts credentials into the request URI's query: the directive's query-parameter filters, with
// their "$NAME" references replaced by credential values, set or remove query parameters.
//
// The new query holds the injected pairs first, in filter order and form-urlencoded, then every
// pair of the client's own query whose name no filter names, in order and byte for byte as the
// client wrote it ("filter[a]=b", "fields=a|b" included). A filter's name matches a client pair by
// the pair's form-decoded name; a delete filter removes every pair of its name.
//
// Only the query changes: the path and a fragment stay as written. An absolute URI's scheme and
// authority are written in the URL Standard's form (lower-cased, the scheme's default port
// dropped), which names the same server.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/http/filters/headers_injector.hpp"
#include "kestro/types/filter.hpp"

namespace kestro::proxy::protocols::http::filters {

// The query that `filters` (resolved) make of `query`, the client's encoded query without "?".
// Empty when no pair is left.
std::string inject_query(std::string_view query,
                         const std::vector<types::QueryParamFilter>& filters);

class QueryParametersInjector final : public Filter {
 public:
  // Its log target; a chain reads it to tell whether the step's DEBUG lines are wanted.
  static constexpr std::string_view kLogTarget =
      "kestro_proxy::protocols::http::filters::query_parameters_injector";

  explicit QueryParametersInjector(resolvers::CredentialCache cache,
                                   resolvers::CredentialResolverServices services =
                                       resolvers::standard_credential_resolver_services())
      : injection_(std::move(cache), std::move(services)) {}

  // Waits for the credentials only when the directive has something to inject here.
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  boost::asio::awaitable<void> inject(shared::BaseContext& context, WorkloadMessage& message);

  CredentialInjection injection_;
};

}  // namespace kestro::proxy::protocols::http::filters
