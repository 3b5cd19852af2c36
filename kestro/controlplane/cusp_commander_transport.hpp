#pragma once

// What CuspCommanderClient needs of the channel under it: a readiness step, a hook that prepares
// each call before it is sent (where the bearer-token layer puts the access token), and the gRPC
// channel that carries the calls.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "kestro/controlplane/cusp_commander_call.hpp"
#include "kestro/core/result.hpp"
#include "kestro/rpc/channel.hpp"

namespace kestro::controlplane {

namespace asio = boost::asio;

// One call as the layers of the channel see it before it is sent.
struct OutgoingCall {
  std::string path;  // "/kestro.CuspCommander/GetPolicy"
  Metadata metadata;
  Extensions extensions;
};

class CallTransporting {
 public:
  virtual ~CallTransporting() = default;
  // Completes once the channel can take another call; a failure ends the call before anything is
  // sent.
  virtual asio::awaitable<core::Result<void>> ready() = 0;
  // Prepares one call's metadata. A failure ends the call with code Unknown and the error's text;
  // the request is not sent.
  virtual asio::awaitable<core::Result<void>> prepare(OutgoingCall& call) = 0;
  // The channel that carries the calls.
  virtual const rpc::Channel& channel() const = 0;
};

// A channel used as it is: ready when it is connected, calls go out unchanged. Copies share the
// connection.
class GrpcChannelTransport final : public CallTransporting {
 public:
  explicit GrpcChannelTransport(rpc::Channel channel) : channel_(std::move(channel)) {}

  asio::awaitable<core::Result<void>> ready() override;
  asio::awaitable<core::Result<void>> prepare(OutgoingCall& call) override;
  const rpc::Channel& channel() const override { return channel_; }

 private:
  rpc::Channel channel_;
};

}  // namespace kestro::controlplane
