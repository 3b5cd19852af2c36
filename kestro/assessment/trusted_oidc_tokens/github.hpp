#pragma once

// The GitHub Actions identity token: the runner's token service issues one for the job, reached
// with the request URL and request token the runner puts into the job's environment.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"
#include "kestro/directive/environment.hpp"
#include "kestro/net/http_client.hpp"

namespace kestro::assessment::trusted_oidc_tokens::github {

// The request URL and the value of the Authorization header ("Bearer " + request token). The
// header value carries a secret: it is sent, never shown.
struct GithubActionsTokenRequest {
  std::string url;
  std::string authorization;
};

// From "ACTIONS_ID_TOKEN_REQUEST_URL" and "ACTIONS_ID_TOKEN_REQUEST_TOKEN" (exact names). Fails
// with "Could not read environment variable: " + the name when one is unset or not UTF-8, and
// with "failed to parse header value" when the header value holds a control character other
// than tab. Touches no network.
core::Result<GithubActionsTokenRequest> github_actions_token_request(
    const directive::EnvironmentSnapshot& environment);

// The "value" of the token service's answer {"value": token}: an object (other members skipped,
// "value" required once, a string), then only white space. Fails with "Unable to parse GitHub
// token response as JSON: " + the reader's text.
core::Result<std::string> github_actions_token_parse(std::string_view body);

// The three steps above around request_oidc_token.
boost::asio::awaitable<core::Result<std::string>> fetch_github_actions_token(
    const directive::EnvironmentSnapshot& environment, std::string audience,
    net::HttpClientConfig config);
// The same with the default client configuration.
boost::asio::awaitable<core::Result<std::string>> fetch_github_actions_token(
    const directive::EnvironmentSnapshot& environment, std::string audience);

}  // namespace kestro::assessment::trusted_oidc_tokens::github
