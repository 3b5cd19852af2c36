#include "kestro/cli/errors.hpp"

namespace kestro::cli {

core::Error client_id_parse_context(core::Error error) {
  return std::move(error).context("Failed to parse client ID");
}

core::Error oidc_token_context(core::Error error, const types::ClientId& client_id) {
  return std::move(error).context("Could not obtain OIDC token to authenticate as " +
                                  types::format_client_id(client_id));
}

std::string policy_match_error_message(std::string_view prefix,
                                       const directive::AgentProxyDirective& policy) {
  std::string text(prefix);
  if (policy.error && !policy.error->message.empty()) {
    // The full stop is added even after a message that ends with one.
    text += ' ';
    text += policy.error->message;
    text += '.';
  }
  if (policy.client_workload && policy.client_workload->id) {
    text += " Matched client workload ID: ";
    text += *policy.client_workload->id;
    text += '.';
  }
  if (policy.server_workload.id) {
    text += " Matched server workload ID: ";
    text += *policy.server_workload.id;
    text += '.';
  }
  return text;
}

}  // namespace kestro::cli
