#pragma once

// Puts credentials into the request's JSON body: the directive's body filters, with their "$NAME"
// references replaced by credential values, set or remove members at dotted paths. The filters
// may be limited to one request path by the directive's match rule; no credentials are resolved
// for a request they do not apply to. A body that no filter changed is forwarded as the bytes
// that arrived.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/http/filters/headers_injector.hpp"
#include "kestro/types/filter.hpp"

namespace kestro::proxy::protocols::http::filters {

// Whether applying `filter` to `body` would change it: the parent of its last path segment is an
// object and, for replace, the member is missing or holds something other than the value as a
// JSON string; for delete, the member is there. A path that cannot be read as a JSON pointer
// counts as a change, so an injected value is never dropped for want of a write.
bool body_filter_changes(const types::BodyFilter& filter, const nlohmann::json& body);

class BodyInjector final : public Filter {
 public:
  // Its log target; a chain reads it to tell whether the step's DEBUG lines are wanted.
  static constexpr std::string_view kLogTarget =
      "kestro_proxy::protocols::http::filters::body_injector";

  explicit BodyInjector(resolvers::CredentialCache cache,
                        resolvers::CredentialResolverServices services =
                            resolvers::standard_credential_resolver_services())
      : injection_(std::move(cache), std::move(services)) {}

  // Waits for the credentials only when the directive has something to inject here.
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  boost::asio::awaitable<void> inject(shared::BaseContext& context, WorkloadMessage& message,
                                      std::string path);

  CredentialInjection injection_;
};

}  // namespace kestro::proxy::protocols::http::filters
