#pragma once

// gMock double of the forward lookup, for tests only (this header pulls in gMock). An
// expectation answers with the awaitable itself, made by a callable: an awaitable cannot be
// copied into `Return`.

#include <gmock/gmock.h>

#include <string_view>

#include "kestro/proxy/dns_forward_lookup.hpp"

namespace kestro::proxy {

class MockDnsForwardLookup : public DnsForwardLookup {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<boost::asio::ip::tcp::endpoint>>, resolve,
              (std::string_view host_port), (const, override));
};

}  // namespace kestro::proxy
