#pragma once

// A gMock double of the event queuing interface, for tests only (this header pulls in gMock). An
// expectation answers with the awaitable itself, made by a callable (see queued()): an awaitable
// cannot be copied into `Return`.

#include <gmock/gmock.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "kestro/proxy/event_sending/event_queuing.hpp"

namespace kestro::proxy::event_sending {

class MockEventQueuing : public EventQueuing {
 public:
  MOCK_METHOD(boost::asio::awaitable<void>, queue_events, (std::vector<std::string> events),
              (override));
  MOCK_METHOD(boost::asio::awaitable<void>, queue_event, (std::string event), (override));

  // An answer for either operation that takes the events and completes at once.
  static boost::asio::awaitable<void> queued() { co_return; }
};

}  // namespace kestro::proxy::event_sending
