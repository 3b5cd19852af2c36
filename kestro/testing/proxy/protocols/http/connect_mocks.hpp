#pragma once

// gMock doubles of the CONNECT handling and of the upgrade it asks for, for tests only (this
// header pulls in gMock). An expectation answers with the awaitable itself, made by a callable:
// neither an awaitable nor a takeover can be copied into `Return`.

#include <gmock/gmock.h>

#include <memory>
#include <string>

#include "kestro/proxy/protocols/http/connect.hpp"

namespace kestro::proxy::protocols::http {

class MockConnectionUpgrading : public ConnectionUpgrading {
 public:
  MOCK_METHOD(std::unique_ptr<ConnectionTakeover>, upgrade_on,
              (TunnelTarget target, shared::SteeringMode steering_mode), (override));
};

class MockConnectMethodHandling : public ConnectMethodHandling {
 public:
  MOCK_METHOD(boost::asio::awaitable<HttpResponse>, handle_connect_method,
              (HttpRequest request, std::unique_ptr<ConnectionUpgrading> upgrader,
               boost::asio::ip::tcp::endpoint client_socket_addr, std::string host,
               shared::SteeringMode steering_mode),
              (const, override));
};

}  // namespace kestro::proxy::protocols::http
