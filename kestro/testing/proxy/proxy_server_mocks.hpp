#pragma once

// gMock double of a proxy-server plug-in, for tests only (this header pulls in gMock). An
// expectation answers with the awaitable itself, made by a callable: an awaitable cannot be
// copied into `Return`.

#include <gmock/gmock.h>

#include <cstdint>
#include <span>

#include "kestro/proxy/proxy_server.hpp"

namespace kestro::proxy {

class MockProxyServerPlugin : public ProxyServerPlugin {
 public:
  MOCK_METHOD(boost::asio::awaitable<ProcessingResult>, process_data_from_client_workload,
              (std::span<const std::uint8_t> data), (const, override));
  MOCK_METHOD(boost::asio::awaitable<ProcessingResult>, process_data_from_server_workload,
              (std::span<const std::uint8_t> data), (const, override));
  MOCK_METHOD(boost::asio::awaitable<ProcessingResult>, on_client_connect, (), (const, override));
  MOCK_METHOD(boost::asio::awaitable<ServerConnectionHandle>, try_get_server_connection, (),
              (const, override));
};

}  // namespace kestro::proxy
