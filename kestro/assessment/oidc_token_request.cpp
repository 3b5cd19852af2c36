#include "kestro/assessment/oidc_token_request.hpp"

#include "kestro/net/status.hpp"
#include "kestro/net/url.hpp"

namespace kestro::assessment::oidc_token_request {

boost::asio::awaitable<core::Result<std::string>> request_oidc_token(std::string url,
                                                                     std::string header_name,
                                                                     std::string header_value,
                                                                     std::string audience,
                                                                     net::HttpClientConfig config) {
  auto client = co_await net::HttpClient::create_async(std::move(config));
  if (!client) {
    co_return core::fail("Could not configure the OIDC HTTP client library: " +
                         core::format_error_chain(client.error()));
  }
  auto parsed = net::Url::parse(url);
  if (!parsed) {
    co_return core::fail("Invalid OIDC client credentials request: " +
                         core::format_error_chain(parsed.error()));
  }
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(*parsed);
  request.url.append_query_pair("audience", audience);
  request.headers.set(header_name, header_value);
  auto response = co_await (*client)->send(std::move(request));
  if (!response) {
    co_return core::fail("Invalid OIDC client credentials request: " +
                         core::format_error_chain(response.error()));
  }
  if (response->status() != 200) {
    co_return core::fail("Failed to obtain OIDC token. HTTP response status: " +
                         net::status_text(response->status()));
  }
  auto body = co_await response->bytes();
  if (!body) co_return core::unexpected(core::Error(body.error()));
  co_return std::move(*body);
}

// Not a coroutine: the default configuration is built here, outside any co_await.
boost::asio::awaitable<core::Result<std::string>> request_oidc_token(std::string url,
                                                                     std::string header_name,
                                                                     std::string header_value,
                                                                     std::string audience) {
  return request_oidc_token(std::move(url), std::move(header_name), std::move(header_value),
                            std::move(audience), net::HttpClientConfig{});
}

}  // namespace kestro::assessment::oidc_token_request
