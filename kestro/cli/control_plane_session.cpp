#include "kestro/cli/control_plane_session.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "kestro/cli/cusp_commander_session.hpp"
#include "kestro/controlplane/connection/bearer_token_injector.hpp"
#include "kestro/controlplane/connection/tls.hpp"
#include "kestro/controlplane/cusp_commander_client.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/net/tls.hpp"
#include "kestro/net/url.hpp"

namespace kestro::cli {

namespace {

namespace asio = boost::asio;
using controlplane::connection::ValidatedToken;

// The time allowed to open the connection to the control plane.
constexpr std::chrono::seconds kConnectTimeout{30};

// "host:port" of an https URL; the port defaults to 443.
core::Result<std::string> channel_target(const std::string& url) {
  auto parsed = net::Url::parse(url);
  if (!parsed) {
    return core::unexpected(std::move(parsed).error().context("invalid control-plane URL " + url));
  }
  if (parsed->scheme() != "https" || !parsed->host() || parsed->host_str().empty()) {
    return core::fail("invalid control-plane URL " + url + ": an https URL with a host is needed");
  }
  return parsed->host_str() + ":" + std::to_string(parsed->port_or_known_default().value_or(443));
}

class GrpcControlPlaneConnecting final : public ControlPlaneConnecting {
 public:
  explicit GrpcControlPlaneConnecting(UrlResolver resolve) : resolve_(std::move(resolve)) {}

  asio::awaitable<core::Result<std::unique_ptr<ControlPlaneSession>>> connect(
      std::string url, ValidatedToken token) override {
    using Out = core::Result<std::unique_ptr<ControlPlaneSession>>;
    auto target = channel_target(resolve_(url));
    if (!target) co_return Out(core::unexpected(std::move(target).error()));

    const auto config = controlplane::connection::client_tls_config(std::nullopt);
    const net::TlsClientSettings settings{
        config.with_native_roots, config.additional_ca_pems, {}, {}};
    // The HTTP clients' context when the roots are the same. The first context of a set of roots
    // parses them, which blocks: then on the blocking pool.
    auto make_context = [&settings] { return net::shared_client_tls_context(settings); };
    core::Result<std::shared_ptr<asio::ssl::context>> context =
        core::fail("the root certificates were not read");
    if (net::client_roots_ready(settings)) {
      context = make_context();
    } else {
      context = co_await core::spawn_blocking(make_context);
    }
    if (!context) co_return Out(core::unexpected(std::move(context).error()));

    auto options = controlplane::cusp_commander_channel_options(*target, *context);
    options.connect_timeout = kConnectTimeout;
    rpc::Channel channel(co_await asio::this_coro::executor, std::move(options));

    // One attempt, reported as it failed.
    auto connected = co_await channel.ready();
    if (!connected) {
      co_return Out(core::unexpected(
          core::Error("could not connect to " + *target).context("transport error")));
    }

    auto transport = std::make_unique<controlplane::connection::BearerTokenInjector>(
        std::move(channel), controlplane::connection::fixed_token_manager(token));
    co_return Out(cusp_commander_session(
        std::make_unique<controlplane::CuspCommanderClient>(std::move(transport))));
  }

 private:
  UrlResolver resolve_;
};

}  // namespace

std::shared_ptr<ControlPlaneConnecting> grpc_control_plane_connecting(UrlResolver resolve) {
  return std::make_shared<GrpcControlPlaneConnecting>(std::move(resolve));
}

std::shared_ptr<ControlPlaneConnecting> default_control_plane_connecting() {
  return grpc_control_plane_connecting(direct_urls());
}

}  // namespace kestro::cli
