#include "kestro/controlplane/connection/token_fetcher.hpp"

#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/net/status.hpp"
#include "kestro/types/config.hpp"

namespace kestro::controlplane::connection {

namespace {

constexpr std::string_view kTarget = "kestro_controlplane::connection::token";

}  // namespace

net::Url token_url(net::Url agent_controller) {
  // Parsing the new path against the URL keeps everything before the path; query and fragment
  // are put back afterwards.
  auto query = agent_controller.query();
  auto fragment = agent_controller.fragment();
  auto replaced = net::Url::parse("/api/token", &agent_controller);
  if (!replaced) return agent_controller;
  replaced->set_query(query);
  replaced->set_fragment(fragment);
  return *std::move(replaced);
}

AgentControllerTokenFetcher::AgentControllerTokenFetcher(std::string url, JwksFetch fetch_jwks,
                                                         std::shared_ptr<core::Clock> clock)
    : url_(std::move(url)),
      trusted_(default_trusted_domains()),
      fetch_jwks_(std::move(fetch_jwks)),
      clock_(std::move(clock)) {}

AgentControllerTokenFetcher AgentControllerTokenFetcher::with_extra_trusted_domains(
    const std::vector<net::Host>& extra) const {
  auto copy = *this;
  copy.trusted_ = trusted_domains_with(extra);
  return copy;
}

boost::asio::awaitable<core::Result<ValidatedToken>> AgentControllerTokenFetcher::fetch_token() {
  KESTRO_INFO(kTarget, "Fetching Kestro token.");

  net::HttpClientConfig config;
  config.timeout = timeout_;
  config.redirect = net::RedirectPolicy::limited(10);
  config.default_headers.set("user-agent",
                             "KestroAgentProxy/" + std::string(types::kAgentProxyVersion));
  auto client = co_await net::HttpClient::create_async(std::move(config));
  if (!client) co_return core::unexpected(core::Error(client.error()));

  auto url = net::Url::parse(url_);
  if (!url) {
    co_return core::fail(core::format_error_chain(
        core::Error(url.error().message()).context("builder error for url (" + url_ + ")")));
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = *std::move(url);
  request.headers.set("content-type", "application/json");
  request.headers.set("x-kestro-agentproxy", types::kAgentProxyVersion);

  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return core::fail(core::format_error_chain(response.error().error()));
  if (response->status() != 200) {
    KESTRO_ERROR(kTarget,
                 "Unable to fetch a token from the Agent Controller ({}). Status code: {}.", url_,
                 net::status_text(response->status()));
    co_return core::fail("Get token call failed");
  }

  auto body = co_await response->bytes();
  if (!body) co_return core::unexpected(core::Error(body.error()));
  if (!core::is_valid_utf8(*body)) {
    co_return core::fail("Agent Controller token response is not valid UTF-8");
  }
  auto answer = parse_agent_controller_token_response(*body);
  if (!answer) co_return core::fail(answer.error().message());

  KESTRO_INFO(kTarget, "Finished fetching Kestro token.");
  if (!answer->token) co_return core::fail("Response doesn't have a token!");
  co_return co_await validate_access_token(*std::move(answer->token), kJwksTimeout, trusted_,
                                           *clock_, fetch_jwks_);
}

boost::asio::awaitable<core::Result<ValidatedToken>> FixedTokenFetcher::fetch_token() {
  co_return token_;
}

}  // namespace kestro::controlplane::connection
