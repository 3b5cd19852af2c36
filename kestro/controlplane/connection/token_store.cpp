#include "kestro/controlplane/connection/token_store.hpp"

namespace kestro::controlplane::connection {

boost::asio::awaitable<std::optional<ValidatedToken>> SharedTokenStore::token() {
  auto state = co_await lock_control_plane_connection();
  co_return state->token;
}

boost::asio::awaitable<void> SharedTokenStore::set_token(ValidatedToken token) {
  auto state = co_await lock_control_plane_connection();
  state->token = std::move(token);
}

boost::asio::awaitable<std::optional<ValidatedToken>> FixedTokenStore::token() { co_return token_; }

boost::asio::awaitable<void> FixedTokenStore::set_token(ValidatedToken) { co_return; }

}  // namespace kestro::controlplane::connection
