#pragma once

// `credentials get` (log target kestro_agent_cli::subcmd::credentials_get): authenticate, gather
// the assessments, validate the access token, ask the control plane for the policy that matches
// the server workload and for its credentials, and write them as export lines.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/cli/args.hpp"
#include "kestro/cli/assessment_gathering.hpp"
#include "kestro/cli/control_plane_session.hpp"
#include "kestro/cli/output.hpp"
#include "kestro/cli/platform_token_sourcing.hpp"
#include "kestro/cli/service_addressing.hpp"
#include "kestro/controlplane/connection/trusted_domain.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/result.hpp"
#include "kestro/directive/directive_request.hpp"
#include "kestro/directive/environment.hpp"

namespace kestro::cli::subcmd {

// The total time allowed for the issuer's key-set request.
inline constexpr std::chrono::milliseconds kJwksTimeout{2000};

// "https://" + tenant + ".id." + stack domain: the token endpoint's base and the audience asked
// of platform token services.
std::string identity_url(std::string_view tenant, std::string_view stack_domain);
// "https://" + tenant + "." + control-plane domain ("ec." + stack domain).
std::string control_plane_url(std::string_view tenant, std::string_view control_plane_domain);

// The names split at every ","; pieces are kept verbatim, empty ones included.
std::vector<std::string> split_credential_names(std::string_view names);

// 127.0.0.1:16383 to the server workload over "TCP", proxy port 8000.
directive::DirectiveRequest credentials_directive_request(std::string_view host,
                                                          std::uint16_t port);

// The access-token checks with this command's settings: the built-in trusted issuer domains, the
// key set fetched within `jwks_timeout` from where `resolve` maps its URL.
boost::asio::awaitable<core::Result<controlplane::connection::ValidatedToken>>
validate_access_token(controlplane::connection::UnvalidatedToken token,
                      const controlplane::connection::TrustedDomains& trusted,
                      std::chrono::milliseconds jwks_timeout, const UrlResolver& resolve,
                      const core::Clock& clock);

// What the command talks to. Production fills every member with the real services; tests hand in
// their own.
struct CredentialsGetServices {
  std::shared_ptr<PlatformTokenSourcing> token_sources;
  std::shared_ptr<AssessmentGathering> assessments;
  std::shared_ptr<ControlPlaneConnecting> control_plane;
  UrlResolver resolve = direct_urls();
  std::shared_ptr<core::Clock> clock = core::system_clock();
  std::shared_ptr<LineWriting> output;
  // Read for "MSYSTEM" when the credentials are quoted.
  const core::EnvironmentSource* live_environment = &core::process_environment();
};

CredentialsGetServices default_credentials_get_services();

boost::asio::awaitable<core::Result<void>> run_credentials_get(
    const CredentialsGetArgs& args, const AgentCliArgs& cli_args,
    const directive::EnvironmentSnapshot& environment, const CredentialsGetServices& services);

}  // namespace kestro::cli::subcmd
