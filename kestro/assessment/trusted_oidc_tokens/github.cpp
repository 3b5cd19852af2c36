#include "kestro/assessment/trusted_oidc_tokens/github.hpp"

#include "kestro/assessment/oidc_token_request.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/json/reader.hpp"
#include "kestro/net/headers.hpp"

namespace kestro::assessment::trusted_oidc_tokens::github {

namespace {

core::Result<std::string> variable(const directive::EnvironmentSnapshot& environment,
                                   std::string_view name) {
  const auto found = environment.find(std::string(name));
  if (found == environment.end() || !core::is_valid_utf8(found->second)) {
    return core::fail("Could not read environment variable: " + std::string(name));
  }
  return found->second;
}

json::Result<std::string> read_response(json::Reader& reader) {
  if (reader.peek() != json::Kind::kObject) {
    return core::unexpected(reader.invalid_type_here("struct GithubOidcTokenResponse"));
  }
  std::optional<std::string> value;
  auto close = reader.read_members([&](const json::Reader::MemberKey& key) -> json::Result<void> {
    if (key.text != "value") return reader.skip_value();
    if (value) return core::unexpected(reader.error_at(key.offset, json::duplicate_field("value")));
    auto text = reader.read_string();
    if (!text) return core::unexpected(std::move(text).error());
    value = std::move(*text);
    return {};
  });
  if (!close) return core::unexpected(std::move(close).error());
  if (!value) return core::unexpected(reader.error_at(*close, json::missing_field("value")));
  return std::move(*value);
}

}  // namespace

core::Result<GithubActionsTokenRequest> github_actions_token_request(
    const directive::EnvironmentSnapshot& environment) {
  GithubActionsTokenRequest out;
  KESTRO_ASSIGN_OR_RETURN(out.url, variable(environment, "ACTIONS_ID_TOKEN_REQUEST_URL"));
  KESTRO_ASSIGN_OR_RETURN(const std::string token,
                          variable(environment, "ACTIONS_ID_TOKEN_REQUEST_TOKEN"));
  out.authorization = "Bearer " + token;
  KESTRO_RETURN_IF_ERROR(net::check_header_value(out.authorization));
  return out;
}

core::Result<std::string> github_actions_token_parse(std::string_view body) {
  auto value = json::read_document(body, read_response);
  if (!value) {
    return core::fail("Unable to parse GitHub token response as JSON: " + value.error().message());
  }
  return std::move(*value);
}

boost::asio::awaitable<core::Result<std::string>> fetch_github_actions_token(
    const directive::EnvironmentSnapshot& environment, std::string audience,
    net::HttpClientConfig config) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto request, github_actions_token_request(environment));
  KESTRO_CO_ASSIGN_OR_RETURN(
      const std::string body,
      co_await oidc_token_request::request_oidc_token(std::move(request.url), "authorization",
                                                      std::move(request.authorization),
                                                      std::move(audience), std::move(config)));
  co_return github_actions_token_parse(body);
}

// Not a coroutine: the default configuration is built here, outside any co_await.
boost::asio::awaitable<core::Result<std::string>> fetch_github_actions_token(
    const directive::EnvironmentSnapshot& environment, std::string audience) {
  return fetch_github_actions_token(environment, std::move(audience), net::HttpClientConfig{});
}

}  // namespace kestro::assessment::trusted_oidc_tokens::github
