#pragma once

// gMock double of GetServerWorkloadAddr, for tests only (this header pulls in gMock).

#include <gmock/gmock.h>

#include "kestro/proxy/protocols/http/filters/get_server_workload_addr.hpp"

namespace kestro::proxy::protocols::http::filters {

class MockGetServerWorkloadAddr : public GetServerWorkloadAddr {
 public:
  MOCK_METHOD(std::optional<boost::asio::ip::tcp::endpoint>, get_server_workload_addr,
              (const HttpResponse& response), (const, override));
};

}  // namespace kestro::proxy::protocols::http::filters
