#pragma once

// A gMock double of a response that tells the address of the connection it came over, for tests
// only (this header pulls in gMock). It meets GetServerWorkloadAddr through a free function that
// asks the mocked member.

#include <gmock/gmock.h>

#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "kestro/proxy/protocols/http/filters/server_workload_addr_settr.hpp"

namespace kestro::proxy::protocols::http::filters {

class MockGetServerWorkloadAddr {
 public:
  MOCK_METHOD(std::optional<boost::asio::ip::tcp::endpoint>, get_server_workload_addr, (), (const));

  friend std::optional<boost::asio::ip::tcp::endpoint> get_server_workload_addr(
      const MockGetServerWorkloadAddr& response) {
    return response.get_server_workload_addr();
  }
};

static_assert(GetServerWorkloadAddr<MockGetServerWorkloadAddr>);

}  // namespace kestro::proxy::protocols::http::filters
