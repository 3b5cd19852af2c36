#pragma once

// gMock double of the forwarding to the server workload, for tests only (this header pulls in
// gMock). An expectation answers with the awaitable itself, made by a callable: an awaitable
// cannot be copied into `Return`.

#include <gmock/gmock.h>

#include "kestro/proxy/protocols/http/filters/connect_to_server.hpp"

namespace kestro::proxy::protocols::http::filters {

class MockRequestSender : public RequestSender {
 public:
  MOCK_METHOD(boost::asio::awaitable<void>, send_out_request,
              (WorkloadMessage & message, shared::BaseContext& context), (override));
};

}  // namespace kestro::proxy::protocols::http::filters
