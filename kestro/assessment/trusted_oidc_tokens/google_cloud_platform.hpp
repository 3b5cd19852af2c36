#pragma once

// The GCP identity token: the metadata server issues one for the machine's default service
// account and the audience the caller names.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestro/core/result.hpp"
#include "kestro/net/http_client.hpp"

namespace kestro::assessment::trusted_oidc_tokens::google_cloud_platform {

inline constexpr std::string_view kDefaultIdentityTokenUrl =
    "http://metadata.google.internal/computeMetadata/v1/instance/service-accounts/default/"
    "identity";

// `url` when given, else the default service account's identity endpoint.
std::string gcp_identity_token_url(std::optional<std::string> url);

// The header the metadata server insists on: "Metadata-Flavor: Google".
std::pair<std::string, std::string> gcp_identity_token_request();

// The body as text; not UTF-8 fails with "the identity token is not valid UTF-8".
core::Result<std::string> gcp_identity_token_text(std::string body);

// GET the identity endpoint with "audience"; the whole body is the token (untrimmed). Failures
// are those of request_oidc_token, then the text conversion's.
boost::asio::awaitable<core::Result<std::string>> fetch_gcp_identity_token(
    std::optional<std::string> url, std::string audience, net::HttpClientConfig config);
// The same with the default client configuration.
boost::asio::awaitable<core::Result<std::string>> fetch_gcp_identity_token(
    std::optional<std::string> url, std::string audience);

}  // namespace kestro::assessment::trusted_oidc_tokens::google_cloud_platform
