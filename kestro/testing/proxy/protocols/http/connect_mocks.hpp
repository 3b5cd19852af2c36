#pragma once

// A gMock double of the upgrade that the CONNECT handling asks for, for tests only (this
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

}  // namespace kestro::proxy::protocols::http
