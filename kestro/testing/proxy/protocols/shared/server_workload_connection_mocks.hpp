#pragma once

// gMock double of the server-workload connector, for tests only (this header pulls in gMock). An
// expectation answers with the awaitable itself, made by a callable: neither an awaitable nor a
// connection's record can be copied into `Return`.

#include <gmock/gmock.h>

#include <memory>
#include <string>

#include "kestro/proxy/protocols/shared/server_workload_connection.hpp"

namespace kestro::proxy::protocols::shared {

class MockServerWorkloadConnecting : public ServerWorkloadConnecting {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<std::unique_ptr<ServerWorkloadConnection>>>,
              try_connect_to_server, (std::string address, ConnectionTimeout timeout),
              (const, override));
};

}  // namespace kestro::proxy::protocols::shared
