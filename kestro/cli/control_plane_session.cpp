#include "kestro/cli/control_plane_session.hpp"

#include <grpc/impl/codegen/grpc_types.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>

#include "kestro/cli/cusp_commander_session.hpp"
#include "kestro/controlplane/connection/bearer_token_injector.hpp"
#include "kestro/controlplane/connection/tls.hpp"
#include "kestro/controlplane/cusp_commander_client.hpp"
#include "kestro/core/runtime.hpp"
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

// Waits until the channel is connected. A failed attempt ends the wait at once rather than
// retrying until the deadline: the command makes one attempt and reports it.
core::Result<void> wait_until_connected(grpc::Channel& channel, const std::string& target) {
  const auto deadline = std::chrono::system_clock::now() + kConnectTimeout;
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  bool attempted = false;
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ||
        (attempted && state == GRPC_CHANNEL_IDLE)) {
      return core::unexpected(
          core::Error("could not connect to " + target).context("transport error"));
    }
    if (state == GRPC_CHANNEL_CONNECTING) attempted = true;
    if (!channel.WaitForStateChange(state, deadline)) {
      return core::unexpected(core::Error("no connection to " + target + " within " +
                                          std::to_string(kConnectTimeout.count()) + " seconds")
                                  .context("transport error"));
    }
    state = channel.GetState(/*try_to_connect=*/true);
  }
  return {};
}

class GrpcControlPlaneConnecting final : public ControlPlaneConnecting {
 public:
  explicit GrpcControlPlaneConnecting(UrlResolver resolve) : resolve_(std::move(resolve)) {}

  asio::awaitable<core::Result<std::unique_ptr<ControlPlaneSession>>> connect(
      std::string url, ValidatedToken token) override {
    using Out = core::Result<std::unique_ptr<ControlPlaneSession>>;
    auto target = channel_target(resolve_(url));
    if (!target) co_return Out(core::unexpected(std::move(target).error()));

    auto roots = controlplane::connection::client_tls_config(std::nullopt).root_pems();
    if (!roots) co_return Out(core::unexpected(std::move(roots).error()));
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = std::move(*roots);

    controlplane::route_grpc_logging();
    auto arguments = controlplane::cusp_commander_channel_arguments();
    // gRPC gives each connection attempt at least this long.
    arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
                     static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateCustomChannel(*target, grpc::SslCredentials(tls), arguments);

    // The wait blocks a thread, so it runs on the blocking pool. (The lambda is named before the
    // co_await: GCC 12 destroys captures of a lambda written inside one twice.)
    auto wait = [channel, target = *target] { return wait_until_connected(*channel, target); };
    auto connected = co_await core::spawn_blocking(std::move(wait));
    if (!connected) co_return Out(core::unexpected(std::move(connected).error()));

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
