#pragma once

// gMock doubles of the registration interfaces. Their methods return awaitables, which gMock
// cannot copy, so expectations use the actions below:
//   EXPECT_CALL(registrant, register_agent(url, _, _)).WillOnce(RegisterResult({}));
//   EXPECT_CALL(checker, agent_proxy_is_registered()).WillRepeatedly(IsRegistered(true));

#include <gmock/gmock.h>

#include <boost/asio/awaitable.hpp>

#include "kestro/controlplane/registration_checking.hpp"
#include "kestro/controlplane/registration_registrant.hpp"

namespace kestro::testing::controlplane {

class MockRegistrant : public kestro::controlplane::Registrant {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<void>>, register_agent,
              (std::string url, const kestro::controlplane::connection::ValidatedToken& token,
               std::chrono::nanoseconds timeout),
              (override));
};

class MockRegistrationChecking : public kestro::controlplane::RegistrationChecking {
 public:
  MOCK_METHOD(boost::asio::awaitable<bool>, agent_proxy_is_registered, (), (override));
};

// Awaitables that complete at once with the given value.
boost::asio::awaitable<core::Result<void>> ready_register_result(core::Result<void> result);
boost::asio::awaitable<bool> ready_bool(bool value);

inline auto RegisterResult(core::Result<void> result) {
  return [result](const std::string&, const kestro::controlplane::connection::ValidatedToken&,
                  std::chrono::nanoseconds) { return ready_register_result(result); };
}
inline auto IsRegistered(bool value) {
  return [value]() { return ready_bool(value); };
}

}  // namespace kestro::testing::controlplane
