#include "kestro/types/oidc.hpp"

#include "kestro/core/log.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/net/status.hpp"

namespace kestro::types {
namespace {
constexpr std::string_view kLogTarget = "kestro_types::oidc";
}  // namespace

std::string jwks_url(std::string_view issuer) {
  return std::string(issuer) + "/.well-known/openid-configuration/jwks";
}

boost::asio::awaitable<core::Result<nlohmann::json>> fetch_jwks(std::string url,
                                                                std::chrono::milliseconds timeout) {
  KESTRO_DEBUG(kLogTarget, "Fetching JWKS from {}", url);
  net::HttpClientConfig config;
  config.timeout = timeout;
  auto client = net::HttpClient::create(std::move(config));
  if (!client) co_return core::unexpected(core::Error(client.error()));
  auto parsed = net::Url::parse(url);
  if (!parsed) {
    co_return core::unexpected(core::Error(net::HttpError(
        net::HttpError::Kind::Builder, "builder error", {parsed.error().message()})));
  }
  net::HttpRequest request;
  request.url = std::move(*parsed);
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return core::unexpected(core::Error(response.error()));
  const auto status = response->status();
  if (status < 200 || status > 299) {
    co_return core::fail("Failed to fetch JWKS, received response code " +
                         net::status_text(status));
  }
  auto body = co_await response->bytes();
  if (!body) co_return core::unexpected(core::Error(body.error()));

  const auto decode_error = [](std::string cause) {
    return core::unexpected(core::Error(net::HttpError::decode(std::move(cause))));
  };
  nlohmann::json jwks;
  try {
    jwks = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    co_return decode_error(e.what());
  }
  if (!jwks.is_object()) co_return decode_error("invalid type: expected a JWK set object");
  const auto keys = jwks.find("keys");
  if (keys == jwks.end()) co_return decode_error("missing field `keys`");
  if (!keys->is_array()) co_return decode_error("invalid type: `keys` is not an array");
  for (const auto& key : *keys) {
    if (!key.is_object()) co_return decode_error("invalid type: a key is not an object");
  }
  co_return jwks;
}

}  // namespace kestro::types
