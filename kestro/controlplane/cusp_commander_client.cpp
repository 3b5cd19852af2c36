#include "kestro/controlplane/cusp_commander_client.hpp"

#include <boost/asio/ssl/context.hpp>
#include <charconv>
#include <deque>
#include <string_view>

#include "kestro/controlplane/codec.hpp"

namespace kestro::controlplane {

rpc::ChannelOptions cusp_commander_channel_options(const std::string& target,
                                                   std::shared_ptr<boost::asio::ssl::context> tls) {
  rpc::ChannelOptions options;
  // "host:port", the host possibly a bracketed IPv6 literal.
  const auto colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  options.host = std::move(host);
  options.port = 443;
  if (colon != std::string::npos) {
    // A port that does not read leaves 0, which no connection can reach: the call fails with the
    // connection's error instead of the process.
    const std::string_view digits = std::string_view(target).substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    options.port = error == std::errc() && end == digits.data() + digits.size() ? port : 0;
  }
  options.tls = std::move(tls);
  return options;
}

rpc::Channel open_cusp_commander_channel(boost::asio::any_io_executor executor,
                                         const std::string& target,
                                         std::shared_ptr<boost::asio::ssl::context> tls) {
  return rpc::Channel(std::move(executor), cusp_commander_channel_options(target, std::move(tls)));
}

asio::awaitable<core::Result<void>> GrpcChannelTransport::ready() { return channel_.ready(); }

asio::awaitable<core::Result<void>> GrpcChannelTransport::prepare(OutgoingCall&) {
  co_return core::Result<void>();
}

namespace {

// Every co_return in this file names the coroutine's exact return type: GCC 12 destroys a value
// that co_return converts to the return type twice.

GrpcStatus status(StatusCode code, std::string message) {
  return GrpcStatus{code, std::move(message), {}, {}};
}

// The command stream over the channel's server stream: each message decoded as it is read.
class ChannelCommandSource final : public CommandStreamSource {
 public:
  explicit ChannelCommandSource(rpc::ServerStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<std::optional<CommandItem>> next() override {
    using Out = std::optional<CommandItem>;
    if (ended_) co_return Out();
    auto item = co_await stream_.next();
    if (!item) {
      ended_ = true;
      co_return Out();
    }
    if (!*item) {
      ended_ = true;
      co_return Out(CommandItem(core::unexpected(std::move(*item).error())));
    }
    auto decoded = decode<CommandResponse>(**item);
    if (!decoded) {
      // A message that fails ends the stream with its status; nothing after it is delivered.
      ended_ = true;
      stream_ = rpc::ServerStream();
      co_return Out(
          CommandItem(core::unexpected(status(StatusCode::Internal, decoded.error().to_string()))));
    }
    co_return Out(CommandItem(std::move(*decoded)));
  }

 private:
  rpc::ServerStream stream_;
  bool ended_ = false;
};

class ItemsSource final : public CommandStreamSource {
 public:
  explicit ItemsSource(std::vector<CommandItem> items) : items_(items.begin(), items.end()) {}
  asio::awaitable<std::optional<CommandItem>> next() override {
    std::optional<CommandItem> item;
    if (!items_.empty()) {
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    co_return item;
  }

 private:
  std::deque<CommandItem> items_;
};

std::string method_path(std::string_view method) {
  return "/" + std::string(kCuspCommanderService) + "/" + std::string(method);
}

}  // namespace

CommandStream CommandStream::from_items(std::vector<CommandItem> items) {
  return CommandStream(std::make_unique<ItemsSource>(std::move(items)));
}

CuspCommanderClient::CuspCommanderClient(std::unique_ptr<CallTransporting> transport)
    : transport_(std::move(transport)) {}

namespace {

// Readiness and the transport's preparation; the call as it will be sent, or how it failed.
using Prepared = core::Result<OutgoingCall, GrpcStatus>;

asio::awaitable<Prepared> prepare_call(CallTransporting& transport, std::string_view method,
                                       Metadata& metadata, Extensions& extensions) {
  auto ready = co_await transport.ready();
  if (!ready) {
    co_return Prepared(core::unexpected(
        status(StatusCode::Unknown, "Service was not ready: " + ready.error().failure_line())));
  }
  extensions.method = GrpcMethod{std::string(kCuspCommanderService), std::string(method)};
  OutgoingCall call{method_path(method), std::move(metadata), std::move(extensions)};
  auto prepared = co_await transport.prepare(call);
  if (!prepared) {
    co_return Prepared(
        core::unexpected(status(StatusCode::Unknown, prepared.error().failure_line())));
  }
  co_return Prepared(std::move(call));
}

template <class Request>
void put_message(rpc::CallRequest& call, const Request& message) {
  call.message = encode_to_string(message);
}

// A report written in its wire form goes out as it is.
void put_message(rpc::CallRequest& call, EventRequests& message) {
  if (message.wire.empty()) {
    call.message = encode_to_string(message);
    return;
  }
  call.message = std::move(message.wire);
  call.message_framed = true;
}

}  // namespace

template <class Response, class Request>
asio::awaitable<GrpcResult<Response>> CuspCommanderClient::unary(std::string_view method,
                                                                 GrpcRequest<Request> request) {
  using Outcome = GrpcResult<Response>;
  auto prepared = co_await prepare_call(*transport_, method, request.metadata, request.extensions);
  if (!prepared) {
    co_return Outcome(core::unexpected(std::move(prepared).error()));
  }
  rpc::CallRequest call{std::move(prepared->path), std::move(prepared->metadata), {}, {}};
  put_message(call, request.message);
  auto task = transport_->channel().unary(std::move(call));
  auto outcome = co_await std::move(task);
  if (!outcome) {
    co_return Outcome(core::unexpected(std::move(outcome).error()));
  }
  auto decoded = decode<Response>(outcome->message);
  if (!decoded) {
    co_return Outcome(core::unexpected(GrpcStatus{
        StatusCode::Internal, decoded.error().to_string(), {}, std::move(outcome->metadata)}));
  }
  co_return Outcome(GrpcResponse<Response>{std::move(outcome->metadata), std::move(*decoded),
                                           std::move(prepared->extensions)});
}

asio::awaitable<GrpcResult<CommandStream>> CuspCommanderClient::get_commands(
    GrpcRequest<CommandRequest>&& request) {
  return stream_commands(std::move(request));
}

asio::awaitable<GrpcResult<CommandStream>> CuspCommanderClient::stream_commands(
    GrpcRequest<CommandRequest> request) {
  using Outcome = GrpcResult<CommandStream>;
  auto prepared =
      co_await prepare_call(*transport_, "GetCommands", request.metadata, request.extensions);
  if (!prepared) {
    co_return Outcome(core::unexpected(std::move(prepared).error()));
  }
  rpc::CallRequest call{std::move(prepared->path),
                        std::move(prepared->metadata),
                        encode_to_string(request.message),
                        {}};
  auto task = transport_->channel().server_streaming(std::move(call));
  auto stream = co_await std::move(task);
  if (!stream) {
    co_return Outcome(core::unexpected(std::move(stream).error()));
  }
  co_return Outcome(GrpcResponse<CommandStream>{
      Metadata(), CommandStream(std::make_unique<ChannelCommandSource>(std::move(*stream))),
      Extensions()});
}

asio::awaitable<GrpcResult<ConfigurationResponse>> CuspCommanderClient::get_configuration(
    GrpcRequest<ConfigurationRequest>&& request) {
  return unary<ConfigurationResponse>("GetConfiguration", std::move(request));
}

asio::awaitable<GrpcResult<PolicyResponse>> CuspCommanderClient::get_policy(
    GrpcRequest<PolicyRequest>&& request) {
  return unary<PolicyResponse>("GetPolicy", std::move(request));
}

asio::awaitable<GrpcResult<CredentialsResponse>> CuspCommanderClient::get_credentials(
    GrpcRequest<CredentialsRequest>&& request) {
  return unary<CredentialsResponse>("GetCredentials", std::move(request));
}

asio::awaitable<GrpcResult<CertificateResponse>> CuspCommanderClient::get_certificate(
    GrpcRequest<CertificateRequest>&& request) {
  return unary<CertificateResponse>("GetCertificate", std::move(request));
}

asio::awaitable<GrpcResult<EventResponse>> CuspCommanderClient::report_events(
    GrpcRequest<EventRequests>&& request) {
  return unary<EventResponse>("ReportEvents", std::move(request));
}

}  // namespace kestro::controlplane
