#pragma once

// CuspCommanding: the one way the agent calls the control plane's agent service. Each operation
// makes one call and completes with the response or a gRPC status; deadlines, logging and the
// meaning of the answers belong to the callers.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "kestro/controlplane/cusp_commander_call.hpp"
#include "kestro/controlplane/cusp_commander_messages.hpp"

namespace kestro::controlplane {

namespace asio = boost::asio;

// One item of the command stream: a command, or the status that ended the stream.
using CommandItem = core::Result<CommandResponse, GrpcStatus>;

// What a command stream reads from.
class CommandStreamSource {
 public:
  virtual ~CommandStreamSource() = default;
  // The next item, or none once the stream has ended. Cancelling the wait (an Asio cancellation
  // signal) throws operation_aborted and leaves the stream as it was.
  virtual asio::awaitable<std::optional<CommandItem>> next() = 0;
};

// The server stream of GetCommands. It owns the call: it stays usable after the client that made
// it is gone, and dropping it abandons the stream.
class CommandStream {
 public:
  explicit CommandStream(std::unique_ptr<CommandStreamSource> source)
      : source_(std::move(source)) {}

  // A stream that yields `items` and then ends (for tests and doubles).
  static CommandStream from_items(std::vector<CommandItem> items);

  asio::awaitable<std::optional<CommandItem>> next() { return source_->next(); }

 private:
  std::unique_ptr<CommandStreamSource> source_;
};

inline std::string debug_string(const CommandStream&) { return "CommandStream"; }

// Requests are taken over: callers move them in. (They are rvalue references rather than values
// because GCC 12 destroys a by-value argument made inside a co_await expression twice.)
class CuspCommanding {
 public:
  virtual ~CuspCommanding() = default;

  // Server streaming; completes once the response head is in, with empty metadata.
  virtual asio::awaitable<GrpcResult<CommandStream>> get_commands(
      GrpcRequest<CommandRequest>&& request) = 0;
  virtual asio::awaitable<GrpcResult<ConfigurationResponse>> get_configuration(
      GrpcRequest<ConfigurationRequest>&& request) = 0;
  virtual asio::awaitable<GrpcResult<PolicyResponse>> get_policy(
      GrpcRequest<PolicyRequest>&& request) = 0;
  virtual asio::awaitable<GrpcResult<CredentialsResponse>> get_credentials(
      GrpcRequest<CredentialsRequest>&& request) = 0;
  virtual asio::awaitable<GrpcResult<CertificateResponse>> get_certificate(
      GrpcRequest<CertificateRequest>&& request) = 0;
  virtual asio::awaitable<GrpcResult<EventResponse>> report_events(
      GrpcRequest<EventRequests>&& request) = 0;
};

}  // namespace kestro::controlplane
