#include "kestro/proxy/protocols/shared/server_workload_connection.hpp"

#include "kestro/proxy/protocols/shared/connect_to_server.hpp"

namespace kestro::proxy::protocols::shared {

boost::asio::awaitable<core::Result<std::unique_ptr<ServerWorkloadConnection>>>
ServerWorkloadConnector::try_connect_to_server(std::string address,
                                               ConnectionTimeout timeout) const {
  auto socket = co_await connect_with_timeout(std::move(address), timeout.secs);
  if (!socket) co_return core::unexpected(std::move(socket).error());
  boost::system::error_code ec;
  auto peer = socket->remote_endpoint(ec);
  // A connection reset between connecting and this read has no peer left to talk to.
  if (ec) co_return core::fail(ec.message());
  co_return std::make_unique<ServerWorkloadConnection>(
      peer, std::in_place_type<ProxyStream::TcpSocket>, *std::move(socket));
}

}  // namespace kestro::proxy::protocols::shared
