#pragma once

// The request for a platform identity token shared by the GitHub Actions and GCP token fetches:
// one GET with the caller's header and the audience appended to the URL's query.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/net/http_client.hpp"

namespace kestro::assessment::oidc_token_request {

// Makes its own client from `config` (the defaults unless a test says otherwise), sends GET `url`
// with `header_name`: `header_value` and "audience" form-encoded after any query the URL has, and
// returns the body's bytes. Failures: "Could not configure the OIDC HTTP client library: " + why;
// "Invalid OIDC client credentials request: " + why (the URL or the exchange); "Failed to obtain
// OIDC token. HTTP response status: " + code and reason phrase for any status but 200; the
// client's own error when the body cannot be read.
boost::asio::awaitable<core::Result<std::string>> request_oidc_token(std::string url,
                                                                     std::string header_name,
                                                                     std::string header_value,
                                                                     std::string audience,
                                                                     net::HttpClientConfig config);
// The same with the default client configuration.
boost::asio::awaitable<core::Result<std::string>> request_oidc_token(std::string url,
                                                                     std::string header_name,
                                                                     std::string header_value,
                                                                     std::string audience);

}  // namespace kestro::assessment::oidc_token_request
