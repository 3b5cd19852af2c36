#include "kestro/cli/subcmd/credentials_get.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "kestro/cli/authentication.hpp"
#include "kestro/cli/errors.hpp"
#include "kestro/types/client_id.hpp"
#include "kestro/types/oidc.hpp"

namespace kestro::cli::subcmd {

namespace {

namespace asio = boost::asio;
using controlplane::connection::UnvalidatedToken;
using controlplane::connection::ValidatedToken;

constexpr std::uint16_t kSourcePort = 16383;
constexpr std::uint16_t kProxyPort = 8000;

PolicyQuery policy_query(const CredentialsGetArgs& args, const AssessmentDocuments& assessments) {
  return PolicyQuery{
      directive::directive_request_to_json(
          credentials_directive_request(args.server_workload_host, args.server_workload_port)),
      assessments.agent_assessment_json,
      assessments.workload_assessment_json,
  };
}

}  // namespace

std::string identity_url(std::string_view tenant, std::string_view stack_domain) {
  return "https://" + std::string(tenant) + ".id." + std::string(stack_domain);
}

std::string control_plane_url(std::string_view tenant, std::string_view control_plane_domain) {
  return "https://" + std::string(tenant) + "." + std::string(control_plane_domain);
}

std::vector<std::string> split_credential_names(std::string_view names) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = names.find(',');
    out.emplace_back(names.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    names.remove_prefix(comma + 1);
  }
}

directive::DirectiveRequest credentials_directive_request(std::string_view host,
                                                          std::uint16_t port) {
  const asio::ip::tcp::endpoint source(asio::ip::address_v4::loopback(), kSourcePort);
  return directive::DirectiveRequest(source, std::string(host), port, "TCP", kProxyPort);
}

asio::awaitable<core::Result<ValidatedToken>> validate_access_token(
    UnvalidatedToken token, const controlplane::connection::TrustedDomains& trusted,
    std::chrono::milliseconds jwks_timeout, const UrlResolver& resolve, const core::Clock& clock) {
  controlplane::connection::JwksFetch fetch =
      [resolve](
          std::string issuer,
          std::chrono::milliseconds timeout) -> asio::awaitable<core::Result<nlohmann::json>> {
    co_return co_await types::fetch_jwks(resolve(types::jwks_url(issuer)), timeout);
  };
  co_return co_await controlplane::connection::validate_access_token(
      std::move(token), jwks_timeout, trusted, clock, std::move(fetch));
}

CredentialsGetServices default_credentials_get_services() {
  CredentialsGetServices services;
  services.token_sources = platform_token_sources(services.resolve);
  services.assessments = default_assessment_gathering();
  services.control_plane = default_control_plane_connecting();
  services.output = std::make_shared<StdoutLineWriter>();
  return services;
}

asio::awaitable<core::Result<void>> run_credentials_get(
    const CredentialsGetArgs& args, const AgentCliArgs& cli_args,
    const directive::EnvironmentSnapshot& environment, const CredentialsGetServices& services) {
  // Nothing goes over the network before the client ID has parsed.
  auto client_id = types::parse_client_id(args.client_id);
  if (!client_id) co_return core::unexpected(client_id_parse_context(std::move(client_id).error()));

  // The stack segment of the client ID plays no part in any address.
  const std::string control_plane_domain = "ec." + cli_args.stack_domain;
  const std::string identity = identity_url(client_id->tenant, cli_args.stack_domain);

  const bool log_token = cli_args.log_level == types::LogLevel::Debug;
  auto identity_token = co_await obtain_identity_token(
      *client_id, args.id_token, identity, environment, log_token, *services.token_sources);
  if (!identity_token) {
    co_return core::unexpected(oidc_token_context(std::move(identity_token).error(), *client_id));
  }

  // The outcome is held: the assessments are gathered whether or not the request succeeded.
  auto token_response = co_await request_access_token(identity, args.resource_set_id, *client_id,
                                                      *identity_token, services.resolve);

  auto assessments = co_await services.assessments->gather(args.resource_set_id, *client_id,
                                                           *identity_token, environment);
  if (!assessments) co_return core::unexpected(std::move(assessments).error());

  // Only now does a failed token request end the command.
  if (!token_response) co_return core::unexpected(std::move(token_response).error());
  UnvalidatedToken token = token_from_response(*token_response, *services.clock);

  auto validated = co_await validate_access_token(
      std::move(token), controlplane::connection::default_trusted_domains(), kJwksTimeout,
      services.resolve, *services.clock);
  if (!validated) co_return core::unexpected(std::move(validated).error());

  auto session = co_await services.control_plane->connect(
      control_plane_url(client_id->tenant, control_plane_domain), std::move(*validated));
  if (!session) co_return core::unexpected(std::move(session).error());

  std::vector<std::string> names = split_credential_names(args.credential_names);
  auto policy = co_await (*session)->get_policy(policy_query(args, *assessments));
  if (!policy) co_return core::unexpected(std::move(policy).error());
  if (policy->error && !policy->error->message.empty()) {
    co_return core::fail(policy_match_error_message(kPolicyMatchPrefix, *policy));
  }

  auto credentials = co_await (*session)->get_credentials(policy_query(args, *assessments),
                                                          std::move(names), policy->id);
  if (!credentials) co_return core::unexpected(std::move(credentials).error());

  co_return print_credentials(*credentials, *services.output,
                              quote_rules(*services.live_environment));
}

}  // namespace kestro::cli::subcmd
