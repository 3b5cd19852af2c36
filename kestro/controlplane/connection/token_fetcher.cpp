#include "kestro/controlplane/connection/token_fetcher.hpp"

namespace kestro::controlplane::connection {

boost::asio::awaitable<core::Result<ValidatedToken>> FixedTokenFetcher::fetch_token() {
  co_return token_;
}

}  // namespace kestro::controlplane::connection
