#pragma once

// gMock doubles of the unregistered-agent delay's policy and operations, for tests only (this
// header pulls in gMock). An expectation answers with the awaitable itself, made by a callable: an
// awaitable cannot be copied into `Return`.

#include <gmock/gmock.h>

#include "kestro/proxy/protocols/unregistered_agent_delay.hpp"

namespace kestro::proxy::protocols {

class MockUnregisteredAgentHandling : public UnregisteredAgentHandling {
 public:
  MOCK_METHOD(boost::asio::awaitable<void>, delay_if_unregistered, (), (override));
};

class MockUnregisteredAgentOperations : public UnregisteredAgentOperations {
 public:
  MOCK_METHOD(boost::asio::awaitable<bool>, is_registered, (), (override));
  MOCK_METHOD(boost::asio::awaitable<void>, delay, (), (override));
  MOCK_METHOD(bool, is_within_delay_window, (), (override));
};

}  // namespace kestro::proxy::protocols
