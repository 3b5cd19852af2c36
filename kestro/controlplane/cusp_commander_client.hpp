#pragma once

// CuspCommanderClient: the production CuspCommanding, a gRPC client of `kestro.CuspCommander`
// over our own HTTP/2 channel (kestro/rpc) with our own codec. Completions resume the caller on
// its own executor; an Asio cancellation signal cancels a pending call and resets its stream.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/controlplane/cusp_commander_transport.hpp"
#include "kestro/controlplane/cusp_commanding.hpp"
#include "kestro/rpc/channel.hpp"
#include "kestro/rpc/protocol.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kestro::controlplane {

// The largest message the client accepts.
inline constexpr std::size_t kMaxDecodedMessageSize = rpc::kDefaultMaxReceiveMessageSize;

inline constexpr std::string_view kCuspCommanderService = "kestro.CuspCommander";

// The options of a channel to `target` ("host:port", the host possibly a bracketed IPv6
// literal): TLS with `tls` (ALPN "h2"), or plain HTTP/2 when it is null.
rpc::ChannelOptions cusp_commander_channel_options(const std::string& target,
                                                   std::shared_ptr<boost::asio::ssl::context> tls);

// A channel with those options whose connection lives on a strand of `executor`. Does no I/O.
rpc::Channel open_cusp_commander_channel(boost::asio::any_io_executor executor,
                                         const std::string& target,
                                         std::shared_ptr<boost::asio::ssl::context> tls);

// The time a "grpc-timeout" value stands for ("30000000u", "5S"); none when malformed.
using rpc::parse_grpc_timeout;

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
