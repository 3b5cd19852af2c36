#include "kestro/cli/authentication.hpp"

#include <nlohmann/json.hpp>
#include <ostream>
#include <variant>

#include "kestro/cli/version.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/net/form.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/net/status.hpp"

namespace kestro::cli {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "kestro_agent_cli::authentication";
constexpr std::string_view kCredentialsGetTarget = "kestro_agent_cli::subcmd::credentials_get";

}  // namespace

IdentityTokenKind identity_token_kind(const types::ClientIdentity& identity) {
  return static_cast<IdentityTokenKind>(identity.index());
}

std::string_view attestation_key(IdentityTokenKind kind) {
  switch (kind) {
    case IdentityTokenKind::kGcp:
      return "gcp";
    case IdentityTokenKind::kGitlab:
      return "gitlab";
    case IdentityTokenKind::kGithub:
      return "github";
    case IdentityTokenKind::kTerraform:
      return "terraform";
    case IdentityTokenKind::kOidc:
      break;
  }
  return "oidc";
}

void PrintTo(const IdentityToken& token, std::ostream* os) {
  *os << "IdentityToken { kind: " << attestation_key(token.kind) << ", text: <redacted> }";
}

asio::awaitable<core::Result<IdentityToken>> obtain_identity_token(
    const types::ClientId& client_id, const std::optional<std::string>& id_token,
    std::string identity_url, const directive::EnvironmentSnapshot& environment, bool log_token,
    PlatformTokenSourcing& sources) {
  const IdentityTokenKind kind = identity_token_kind(client_id.identity);
  if (id_token) {
    if (log_token) log_id_token(*id_token);
    co_return IdentityToken{*id_token, kind};
  }
  core::Result<std::string> text = core::fail("");
  switch (kind) {
    case IdentityTokenKind::kGcp:
      text = co_await sources.gcp_identity_token(std::move(identity_url));
      break;
    case IdentityTokenKind::kGithub:
      text = co_await sources.github_actions_token(environment, std::move(identity_url));
      break;
    case IdentityTokenKind::kTerraform:
      text = co_await sources.terraform_cloud_token(environment, std::move(identity_url));
      break;
    case IdentityTokenKind::kGitlab:
      co_return core::fail("The GitLab OIDC token must be provided via the command line.");
    case IdentityTokenKind::kOidc:
      co_return core::fail("The OIDC token must be provided via the command line.");
  }
  if (!text) co_return core::unexpected(std::move(text).error());
  co_return IdentityToken{std::move(*text), kind};
}

void log_id_token(std::string_view token) {
  if (!core::log::enabled(core::log::Level::Debug, kCredentialsGetTarget)) return;
  const std::size_t first_dot = token.find('.');
  const std::string_view header = token.substr(0, first_dot);
  if (auto decoded = core::base64url_decode(header)) {
    KESTRO_DEBUG(kCredentialsGetTarget, "ID token header: {}", core::utf8_lossy(*decoded));
  }
  if (first_dot == std::string_view::npos) return;
  std::string_view rest = token.substr(first_dot + 1);
  const std::string_view payload = rest.substr(0, rest.find('.'));
  if (auto decoded = core::base64url_decode(payload)) {
    KESTRO_DEBUG(kCredentialsGetTarget, "ID token payload: {}", core::utf8_lossy(*decoded));
  }
}

std::string attestation_json(const IdentityToken& token) {
  // nlohmann::json keeps object keys in byte order, so the identity-type key precedes "version".
  nlohmann::json attestation = nlohmann::json::object();
  attestation[std::string(attestation_key(token.kind))] = {{"identityToken", token.text}};
  attestation["version"] = "1.0.0";
  return attestation.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<net::HeaderMap> token_client_headers(const std::optional<std::string>& resource_set) {
  net::HeaderMap headers;
  headers.append("content-type", "application/x-www-form-urlencoded;charset=UTF-8");
  headers.append("user-agent", kUserAgent);
  headers.append("X-Kestro-AgentProxy", kVersion);
  headers.append("accept", "application/json");
  if (resource_set) {
    if (auto valid = net::check_header_value(*resource_set); !valid) {
      return core::fail("Invalid resource set: " + valid.error().message());
    }
    headers.append("X-Kestro-ResourceSet", *resource_set);
  }
  return headers;
}

asio::awaitable<core::Result<TokenResponse>> request_access_token(
    std::string identity_url, std::optional<std::string> resource_set_id,
    const types::ClientId& client_id, const IdentityToken& token, const UrlResolver& resolve) {
  KESTRO_CO_ASSIGN_OR_RETURN(net::HeaderMap headers, token_client_headers(resource_set_id));

  net::HttpClientConfig config;
  config.redirect = net::RedirectPolicy::none();
  config.default_headers = std::move(headers);
  auto client = co_await net::HttpClient::create_async(std::move(config));
  if (!client) {
    KESTRO_DEBUG(kTarget, "{}", core::format_error_chain(client.error().error()));
    co_return core::fail("Could not configure the HTTP client library");
  }

  const net::FormPairs form = {
      {"grant_type", "client_credentials"},
      {"client_id", types::format_client_id(client_id)},
      {"attestation", attestation_json(token)},
  };

  KESTRO_DEBUG(kTarget, "Requesting token from {}", identity_url);
  const std::string sending_failure = "Error when sending OIDC client credentials request: ";
  auto url = net::Url::parse(resolve(identity_url + "/connect/token"));
  if (!url) co_return core::fail(sending_failure + core::format_error_chain(url.error()));

  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  // The form's own content type goes out instead of the client's default with the charset.
  request.headers.append("content-type", "application/x-www-form-urlencoded");
  request.body = net::form_urlencoded_serialize(form);

  auto response = co_await (*client)->send(std::move(request));
  if (!response) {
    co_return core::fail(sending_failure + core::format_error_chain(response.error().error()));
  }
  auto body = co_await response->bytes();
  if (!body) co_return core::unexpected(core::Error(body.error().error()));

  const std::uint16_t status = response->status();
  if (status == 200) {
    auto read = read_token_response(*body);
    if (!read) co_return core::fail(read.error().message());
    co_return std::move(*read);
  }
  std::string text =
      "Failed to obtain access token. HTTP response status: " + net::status_text(status);
  if (auto error = read_token_error_response(*body); error && !error->error.empty()) {
    text += ". Server error: " + error->error + ".";
  }
  co_return core::fail(std::move(text));
}

controlplane::connection::UnvalidatedToken token_from_response(const TokenResponse& response,
                                                               const core::Clock& clock) {
  return controlplane::connection::UnvalidatedToken(response.access_token, response.token_type,
                                                    response.expires_in,
                                                    controlplane::connection::unix_seconds(clock));
}

}  // namespace kestro::cli
