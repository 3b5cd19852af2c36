#pragma once

// The texts that the command-line client composes around the failures of its road: the two
// contexts it adds and the policy-match message.

#include <string>
#include <string_view>

#include "kestro/core/error.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/types/client_id.hpp"

namespace kestro::cli {

inline constexpr std::string_view kPolicyMatchPrefix = "Error matching access policy.";

// The client-ID parser's error under "Failed to parse client ID".
core::Error client_id_parse_context(core::Error error);

// The identity-token step's error under "Could not obtain OIDC token to authenticate as " + the
// client ID.
core::Error oidc_token_context(core::Error error, const types::ClientId& client_id);

// `prefix`, then each present part separated by one space: the policy's error message + ".",
// "Matched client workload ID: " + id + ".", "Matched server workload ID: " + id + ".".
std::string policy_match_error_message(std::string_view prefix,
                                       const directive::AgentProxyDirective& policy);

}  // namespace kestro::cli
