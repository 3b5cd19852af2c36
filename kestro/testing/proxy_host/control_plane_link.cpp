#include "kestro/testing/proxy_host/control_plane_link.hpp"

#include <chrono>

#include "kestro/controlplane/connection/bearer_token_injector.hpp"
#include "kestro/controlplane/connection/connection_state.hpp"
#include "kestro/controlplane/connection/jws.hpp"
#include "kestro/controlplane/connection/tls.hpp"
#include "kestro/controlplane/connection/token_fetching.hpp"
#include "kestro/controlplane/cusp_commander_client.hpp"
#include "kestro/net/tls.hpp"
#include "kestro/net/url.hpp"

namespace kestro::testing::proxy_host {

namespace asio = boost::asio;
namespace connection = ::kestro::controlplane::connection;

namespace {

// A century: the token outlives any run of the host.
constexpr std::int64_t kGivenTokenLifetimeSeconds = std::int64_t{100} * 365 * 24 * 3600;

// The token can only be had once, from the command line; a refresh hands back the same.
class GivenTokenFetcher final : public connection::TokenFetching {
 public:
  explicit GivenTokenFetcher(connection::ValidatedToken token) : token_(std::move(token)) {}
  asio::awaitable<core::Result<connection::ValidatedToken>> fetch_token() override {
    co_return core::Result<connection::ValidatedToken>(token_);
  }

 private:
  const connection::ValidatedToken token_;
};

}  // namespace

connection::ValidatedToken given_access_token(std::string access_token) {
  connection::ValidatedToken token;
  if (auto decoded = connection::decode_jws(access_token)) {
    token.header = decoded->header;
    if (auto claims = connection::parse_claims_json(decoded->payload)) token.claims = *claims;
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  token.inner =
      connection::UnvalidatedToken(access_token, "Bearer", kGivenTokenLifetimeSeconds, now);
  return token;
}

core::Result<rpc::Channel> open_control_plane_channel(asio::any_io_executor executor,
                                                      std::string_view url,
                                                      std::string extra_roots_pem) {
  auto parsed = net::Url::parse(url);
  if (!parsed) {
    return core::unexpected(
        std::move(parsed).error().context("invalid control-plane URL " + std::string(url)));
  }
  if (parsed->scheme() != "https" || parsed->host_str().empty()) {
    return core::fail("invalid control-plane URL " + std::string(url) +
                      ": an https URL with a host is needed");
  }
  const std::string target =
      parsed->host_str() + ":" + std::to_string(parsed->port_or_known_default().value_or(443));

  auto config = connection::client_tls_config(std::nullopt);
  if (!extra_roots_pem.empty()) config.additional_ca_pems.push_back(std::move(extra_roots_pem));
  auto context = net::make_client_tls_context(
      net::TlsClientSettings{config.with_native_roots, config.additional_ca_pems, {}, {}});
  if (!context) {
    return core::unexpected(std::move(context).error().context("control-plane TLS roots"));
  }
  return ::kestro::controlplane::open_cusp_commander_channel(std::move(executor), target,
                                                             std::move(*context));
}

rpc::Channel open_plain_control_plane_channel(asio::any_io_executor executor,
                                              const std::string& target) {
  return ::kestro::controlplane::open_cusp_commander_channel(std::move(executor), target, nullptr);
}

asio::awaitable<void> register_control_plane(rpc::Channel channel,
                                             connection::ValidatedToken token) {
  // The token lives in the record's own slot, so the transport reads it from there as a
  // registered agent's transport does.
  auto transport = std::make_shared<connection::BearerTokenInjector>(
      std::move(channel),
      connection::shared_token_manager(std::make_shared<GivenTokenFetcher>(token)));
  auto state = co_await connection::lock_control_plane_connection();
  state->token = std::move(token);
  state->transport = std::move(transport);
  state->registration = connection::RegistrationDetails{};
}

}  // namespace kestro::testing::proxy_host
