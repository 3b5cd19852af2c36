#include "kestro/assessment/trusted_oidc_tokens/google_cloud_platform.hpp"

#include "kestro/assessment/oidc_token_request.hpp"
#include "kestro/core/encoding.hpp"

namespace kestro::assessment::trusted_oidc_tokens::google_cloud_platform {

std::string gcp_identity_token_url(std::optional<std::string> url) {
  return url ? std::move(*url) : std::string(kDefaultIdentityTokenUrl);
}

std::pair<std::string, std::string> gcp_identity_token_request() {
  return {"metadata-flavor", "Google"};
}

core::Result<std::string> gcp_identity_token_text(std::string body) {
  if (core::is_valid_utf8(body)) return body;
  return core::fail("the identity token is not valid UTF-8");
}

boost::asio::awaitable<core::Result<std::string>> fetch_gcp_identity_token(
    std::optional<std::string> url, std::string audience, net::HttpClientConfig config) {
  auto [name, value] = gcp_identity_token_request();
  KESTRO_CO_ASSIGN_OR_RETURN(std::string body,
                             co_await oidc_token_request::request_oidc_token(
                                 gcp_identity_token_url(std::move(url)), std::move(name),
                                 std::move(value), std::move(audience), std::move(config)));
  co_return gcp_identity_token_text(std::move(body));
}

// Not a coroutine: the default configuration is built here, outside any co_await.
boost::asio::awaitable<core::Result<std::string>> fetch_gcp_identity_token(
    std::optional<std::string> url, std::string audience) {
  return fetch_gcp_identity_token(std::move(url), std::move(audience), net::HttpClientConfig{});
}

}  // namespace kestro::assessment::trusted_oidc_tokens::google_cloud_platform
