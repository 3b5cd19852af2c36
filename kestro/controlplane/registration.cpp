#include "kestro/controlplane/registration.hpp"

#include <re2/re2.h>

#include "kestro/controlplane/connection/build_settings.hpp"
#include "kestro/controlplane/connection/connection_state.hpp"
#include "kestro/controlplane/connection/tls.hpp"
#include "kestro/core/log.hpp"
#include "kestro/json/writer.hpp"
#include "kestro/net/charset.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/net/status.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::controlplane {

namespace {

constexpr std::string_view kTarget = "kestro_controlplane::registration";

const RE2& tenant_pattern() {
  static const RE2* const pattern = new RE2(kTenantPattern);
  return *pattern;
}

}  // namespace

std::string registration_url(std::string_view tenant, std::string_view base_domain) {
  return "https://" + std::string(tenant) + ".api." + std::string(base_domain) + "/api/agents";
}

std::optional<TenantAndBaseDomain> match_tenant_pattern(std::string_view text) {
  TenantAndBaseDomain out;
  if (!RE2::PartialMatch(text, tenant_pattern(), &out.tenant, &out.base_domain)) {
    return std::nullopt;
  }
  return out;
}

std::string registration_body() {
  std::string body = R"({"assessment":{"gitSha":)";
  json::append_json_string(body, connection::kBuildGitSha);
  body += R"(,"version":)";
  json::append_json_string(body, types::kAgentProxyVersion);
  body += R"(},"id":0})";
  return body;
}

AgentProxyRegistrant::AgentProxyRegistrant(ArgsSource args)
    : args_(args ? std::move(args) : ArgsSource(types::current_agent_proxy_args)) {}

boost::asio::awaitable<core::Result<void>> AgentProxyRegistrant::register_agent(
    std::string url, const connection::ValidatedToken& token, std::chrono::nanoseconds timeout) {
  // Taken before the first suspension: the caller's token need not outlive it.
  const std::string authorization = "Bearer " + token.inner.access_token;
  KESTRO_INFO(kTarget, "Attempting to register the Agent Proxy");

  net::HttpClientConfig config;
  const auto args = args_();
  if (const auto& path = args->root_store_filepath) {
    auto certificate = connection::load_pem_file(*path);
    if (!certificate) {
      co_return core::fail("Failed to load certificate for registration: " +
                           certificate.error().message());
    }
    config.tls.extra_root_pems.push_back(std::move(certificate->pem));
  }
  auto client = co_await net::HttpClient::create_async(std::move(config));
  if (!client) co_return core::unexpected(core::Error(client.error()));

  net::HttpRequest request;
  request.method = "POST";
  auto parsed = net::Url::parse(url);
  if (!parsed) {
    co_return core::fail(
        "Error when attempting to register the Agent Proxy: " +
        core::format_error_chain(
            core::Error(parsed.error().message()).context("builder error for url (" + url + ")")));
  }
  request.url = *std::move(parsed);
  request.headers.set("content-type", "application/json");
  request.headers.set("authorization", authorization);
  request.body = registration_body();
  request.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);

  auto response = co_await (*client)->send(std::move(request));
  if (!response) {
    co_return core::fail("Error when attempting to register the Agent Proxy: " +
                         core::format_error_chain(response.error().error()));
  }
  const auto status = response->status();
  if (status >= 200 && status <= 299) co_return core::Result<void>();

  if (core::log::enabled(core::log::Level::Warn, kTarget)) {
    auto body = co_await response->bytes();
    if (!body) co_return core::unexpected(core::Error(body.error()));
    auto text = net::decode_body_text(response->headers().get("content-type"), *body);
    KESTRO_WARN(kTarget, "Registration unsuccessful: {} {}", net::status_text(status), text);
  }
  co_return core::fail("non-success status code from Kestro Cloud");
}

SharedRegistrant::SharedRegistrant(std::unique_ptr<Registrant> inner)
    : state_(std::make_shared<State>()) {
  state_->inner = std::move(inner);
}

boost::asio::awaitable<core::Result<void>> SharedRegistrant::register_agent(
    std::string url, const connection::ValidatedToken& token, std::chrono::nanoseconds timeout) {
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  co_return co_await state->inner->register_agent(std::move(url), token, timeout);
}

boost::asio::awaitable<bool> ConnectionStateRegistrationChecker::agent_proxy_is_registered() {
  co_return connection::CONTROL_PLANE_CONNECTION().is_registered();
}

std::optional<bool> ConnectionStateRegistrationChecker::agent_proxy_is_registered_now() {
  return connection::CONTROL_PLANE_CONNECTION().is_registered();
}

std::unique_ptr<RegistrationChecking> default_registration_checker() {
  return std::make_unique<ConnectionStateRegistrationChecker>();
}

}  // namespace kestro::controlplane
