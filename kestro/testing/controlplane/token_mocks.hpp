#pragma once

// gMock doubles of the token interfaces. Their methods return awaitables, which gMock cannot
// copy, so expectations use the actions below:
//   EXPECT_CALL(fetcher, fetch_token()).WillOnce(FetchResult(token));
//   EXPECT_CALL(store, token()).WillRepeatedly(StoredToken(std::nullopt));
//   EXPECT_CALL(store, set_token(_)).WillOnce(StoreDone());

#include <gmock/gmock.h>

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "kestro/controlplane/connection/token_fetching.hpp"
#include "kestro/controlplane/connection/token_storing.hpp"

namespace kestro::testing::controlplane {

class MockTokenFetching : public kestro::controlplane::connection::TokenFetching {
 public:
  MOCK_METHOD(
      boost::asio::awaitable<core::Result<kestro::controlplane::connection::ValidatedToken>>,
      fetch_token, (), (override));
};

class MockTokenStoring : public kestro::controlplane::connection::TokenStoring {
 public:
  MOCK_METHOD(
      boost::asio::awaitable<std::optional<kestro::controlplane::connection::ValidatedToken>>,
      token, (), (override));
  MOCK_METHOD(boost::asio::awaitable<void>, set_token,
              (kestro::controlplane::connection::ValidatedToken token), (override));
};

// Awaitables that complete at once with the given value.
boost::asio::awaitable<core::Result<kestro::controlplane::connection::ValidatedToken>>
ready_fetch_result(core::Result<kestro::controlplane::connection::ValidatedToken> result);
boost::asio::awaitable<std::optional<kestro::controlplane::connection::ValidatedToken>>
ready_stored_token(std::optional<kestro::controlplane::connection::ValidatedToken> token);
boost::asio::awaitable<void> ready_void();

// Actions for the mocks above.
inline auto FetchResult(core::Result<kestro::controlplane::connection::ValidatedToken> result) {
  return [result]() { return ready_fetch_result(result); };
}
inline auto StoredToken(std::optional<kestro::controlplane::connection::ValidatedToken> token) {
  return [token]() { return ready_stored_token(token); };
}
inline auto StoreDone() {
  return [](const kestro::controlplane::connection::ValidatedToken&) { return ready_void(); };
}

}  // namespace kestro::testing::controlplane
