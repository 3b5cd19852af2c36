#pragma once

// gMock double of a recognition rule, for tests only (this header pulls in gMock).

#include <gmock/gmock.h>

#include <cstdint>
#include <optional>
#include <span>

#include "kestro/proxy/protocols/tcp_passthrough/strategies.hpp"

namespace kestro::proxy::protocols::tcp_passthrough {

class MockProtocolIdentificationStrategy : public ProtocolIdentificationStrategy {
 public:
  MOCK_METHOD(std::optional<IdentifiedProtocol>, try_identify, (std::span<const std::uint8_t> data),
              (const, override));
};

}  // namespace kestro::proxy::protocols::tcp_passthrough
