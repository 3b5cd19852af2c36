#pragma once

// CuspCommanderClient: the production CuspCommanding, a gRPC client of `kestro.CuspCommander`
// driven through grpc++'s generic stub with our own codec. Completions resume the caller on its
// own executor; an Asio cancellation signal cancels a pending call.

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/controlplane/cusp_commander_transport.hpp"
#include "kestro/controlplane/cusp_commanding.hpp"

namespace grpc {
class Channel;
}

namespace kestro::controlplane {

// The largest message the client accepts.
inline constexpr std::size_t kMaxDecodedMessageSize = std::size_t{4} * 1024 * 1024;

inline constexpr std::string_view kCuspCommanderService = "kestro.CuspCommander";

// The arguments every channel to the agent service is opened with: no compression either way,
// and no receive limit in grpc itself so that the client applies its own limit and texts.
grpc::ChannelArguments cusp_commander_channel_arguments();

// A channel to `target` ("host:port") with those arguments.
std::shared_ptr<grpc::Channel> open_cusp_commander_channel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials);

// Routes gRPC's own log lines into our logging facade (target "grpc"); while no logger is
// installed, its error lines go to standard error. Idempotent; the client does this on
// construction.
void route_grpc_logging();

// The time a "grpc-timeout" value stands for ("30000000u", "5S"); none when malformed.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

class CuspCommanderClient final : public CuspCommanding {
 public:
  // Does no I/O.
  explicit CuspCommanderClient(std::unique_ptr<CallTransporting> transport);

  asio::awaitable<GrpcResult<CommandStream>> get_commands(
      GrpcRequest<CommandRequest>&& request) override;
  asio::awaitable<GrpcResult<ConfigurationResponse>> get_configuration(
      GrpcRequest<ConfigurationRequest>&& request) override;
  asio::awaitable<GrpcResult<PolicyResponse>> get_policy(
      GrpcRequest<PolicyRequest>&& request) override;
  asio::awaitable<GrpcResult<CredentialsResponse>> get_credentials(
      GrpcRequest<CredentialsRequest>&& request) override;
  asio::awaitable<GrpcResult<CertificateResponse>> get_certificate(
      GrpcRequest<CertificateRequest>&& request) override;
  asio::awaitable<GrpcResult<EventResponse>> report_events(
      GrpcRequest<EventRequests>&& request) override;

 private:
  template <class Response, class Request>
  asio::awaitable<GrpcResult<Response>> unary(std::string_view method,
                                              GrpcRequest<Request> request);
  asio::awaitable<GrpcResult<CommandStream>> stream_commands(GrpcRequest<CommandRequest> request);

  std::unique_ptr<CallTransporting> transport_;
};

}  // namespace kestro::controlplane
