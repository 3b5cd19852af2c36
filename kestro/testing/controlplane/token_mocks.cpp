#include "kestro/testing/controlplane/token_mocks.hpp"

namespace kestro::testing::controlplane {

namespace cc = kestro::controlplane::connection;

boost::asio::awaitable<core::Result<cc::ValidatedToken>> ready_fetch_result(
    core::Result<cc::ValidatedToken> result) {
  co_return result;
}

boost::asio::awaitable<std::optional<cc::ValidatedToken>> ready_stored_token(
    std::optional<cc::ValidatedToken> token) {
  co_return token;
}

boost::asio::awaitable<void> ready_void() { co_return; }

}  // namespace kestro::testing::controlplane
