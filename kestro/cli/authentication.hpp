#pragma once

// Workload authentication (log target kestro_agent_cli::authentication): the identity token of
// the client workload, and its exchange at the identity service for an access token with an
// OAuth 2.0 client-credentials request that carries an attestation.

#include <boost/asio/awaitable.hpp>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/cli/platform_token_sourcing.hpp"
#include "kestro/cli/service_addressing.hpp"
#include "kestro/cli/token_documents.hpp"
#include "kestro/controlplane/connection/token.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/result.hpp"
#include "kestro/directive/environment.hpp"
#include "kestro/net/headers.hpp"
#include "kestro/types/client_id.hpp"

namespace kestro::cli {

// The platform an identity token comes from, one per client identity type, in that order.
enum class IdentityTokenKind { kGcp, kGitlab, kGithub, kTerraform, kOidc };

IdentityTokenKind identity_token_kind(const types::ClientIdentity& identity);
// "gcp", "gitlab", "github", "terraform", "oidc": the member that carries the token in the
// attestation.
std::string_view attestation_key(IdentityTokenKind kind);

// An identity token with its platform; the text is used byte for byte and never shown.
struct IdentityToken {
  std::string text;
  IdentityTokenKind kind = IdentityTokenKind::kOidc;

  friend bool operator==(const IdentityToken&, const IdentityToken&) = default;
};
void PrintTo(const IdentityToken& token, std::ostream* os);

// The token from the command line (unchanged, unchecked), else from the platform the client ID's
// identity type names, asked for `identity_url` as audience. GitLab and generic OIDC tokens must
// come from the command line. With `log_token` the given token's header and payload are logged.
boost::asio::awaitable<core::Result<IdentityToken>> obtain_identity_token(
    const types::ClientId& client_id, const std::optional<std::string>& id_token,
    std::string identity_url, const directive::EnvironmentSnapshot& environment, bool log_token,
    PlatformTokenSourcing& sources);

// Writes the decoded header and payload of a JWT at debug level (target
// kestro_agent_cli::subcmd::credentials_get); parts that do not decode are skipped. Never the
// signature.
void log_id_token(std::string_view token);

// {"<kind key>":{"identityToken":"<token>"},"version":"1.0.0"}, compact, keys in byte order.
std::string attestation_json(const IdentityToken& token);

// The token client's default headers: content-type, user-agent, X-Kestro-AgentProxy, accept and,
// when given (even empty), X-Kestro-ResourceSet. Fails with "Invalid resource set: failed to
// parse header value" for a control byte other than tab.
core::Result<net::HeaderMap> token_client_headers(const std::optional<std::string>& resource_set);

// POSTs the client-credentials form to identity_url + "/connect/token" (sent where `resolve`
// maps it) without following redirects and reads the answer: a TokenResponse on 200, else the
// failure texts of the token endpoint.
boost::asio::awaitable<core::Result<TokenResponse>> request_access_token(
    std::string identity_url, std::optional<std::string> resource_set_id,
    const types::ClientId& client_id, const IdentityToken& token, const UrlResolver& resolve);

// The answer as an unvalidated token stamped with the clock's time in whole seconds.
controlplane::connection::UnvalidatedToken token_from_response(const TokenResponse& response,
                                                               const core::Clock& clock);

}  // namespace kestro::cli
