#pragma once

// gMock double of EventQueuing, for tests only (this header pulls in gMock). Expectations answer
// with an awaitable made by a callable, such as `[](auto&&...) { return event_queued(); }`.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "kestro/proxy/event_sending/event_queuing.hpp"

namespace kestro::proxy::event_sending {

class MockEventQueuing : public EventQueuing {
 public:
  MOCK_METHOD(boost::asio::awaitable<void>, queue_events, (std::vector<std::string> events),
              (override));
  MOCK_METHOD(boost::asio::awaitable<void>, queue_event, (std::string event), (override));
};

}  // namespace kestro::proxy::event_sending
