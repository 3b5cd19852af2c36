#include "kestro/controlplane/connection/bearer_token_injector.hpp"

#include "kestro/controlplane/connection/token_fetcher.hpp"
#include "kestro/controlplane/connection/token_store.hpp"
#include "kestro/core/log.hpp"
#include "kestro/net/headers.hpp"

namespace kestro::controlplane::connection {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kestro_controlplane::connection";
constexpr std::string_view kTokenTarget = "kestro_controlplane::connection::token";
constexpr std::string_view kNotRegistered = "The agent is not registered.";

}  // namespace

TokenManager::TokenManager(std::shared_ptr<TokenFetching> fetcher,
                           std::shared_ptr<TokenStoring> store, std::shared_ptr<core::Clock> clock)
    : fetcher_(std::move(fetcher)), store_(std::move(store)), clock_(std::move(clock)) {}

TokenManager::TokenManager(std::shared_ptr<TokenFetching> fetcher,
                           std::shared_ptr<TokenStoring> store)
    : TokenManager(std::move(fetcher), std::move(store), core::system_clock()) {}

asio::awaitable<core::Result<ValidatedToken>> TokenManager::current_token() const {
  // Copies of the handles: the manager may be dropped while this call is suspended.
  auto fetcher = fetcher_;
  auto store = store_;
  auto clock = clock_;

  std::optional<ValidatedToken> stored = co_await store->token();
  if (!stored) {
    KESTRO_WARN(kTokenTarget, "{}", kNotRegistered);
    co_return core::Result<ValidatedToken>(core::fail(std::string(kNotRegistered)));
  }
  KESTRO_DEBUG(kTokenTarget, "Checking for expired token");
  if (!token_is_expiring(stored->inner, *clock)) {
    KESTRO_DEBUG(kTokenTarget, "Token not expired");
    co_return core::Result<ValidatedToken>(std::move(*stored));
  }

  KESTRO_INFO(kTokenTarget, "Token expired or expiring momentarily. Refreshing token.");
  core::Result<ValidatedToken> fetched = co_await fetcher->fetch_token();
  if (!fetched) {
    // The fetch error's own message only: its causes stay out of the text callers and the log see.
    std::string text =
        "Unable to get a new token from Agent Controller: " + fetched.error().message();
    KESTRO_ERROR(kTokenTarget, "{}", text);
    co_return core::Result<ValidatedToken>(core::fail(std::move(text)));
  }
  co_await store->set_token(*fetched);
  // The stored token was found expiring; the fresh one is the one worth sending.
  co_return fetched;
}

TokenManager shared_token_manager(std::shared_ptr<TokenFetching> fetcher) {
  return TokenManager(std::move(fetcher), std::make_shared<SharedTokenStore>());
}

TokenManager fixed_token_manager(const ValidatedToken& token) {
  return TokenManager(std::make_shared<FixedTokenFetcher>(token),
                      std::make_shared<FixedTokenStore>(token));
}

BearerTokenInjector::BearerTokenInjector(rpc::Channel channel, TokenManager manager)
    : channel_(std::move(channel)), manager_(std::move(manager)) {}

asio::awaitable<core::Result<void>> BearerTokenInjector::ready() { return channel_.ready(); }

asio::awaitable<core::Result<void>> BearerTokenInjector::inject_bearer_token(
    OutgoingCall& call) const {
  // The call works on its own copy: the layer may be dropped or reused while it waits.
  const TokenManager manager = manager_;
  KESTRO_DEBUG(kTarget, "Injecting bearer token into CuspController headers");
  core::Result<ValidatedToken> token = co_await manager.current_token();
  if (!token) co_return core::Result<void>(core::unexpected(std::move(token).error()));

  // The header value is made and checked once per token on each thread: a token runs to
  // kilobytes, and every call carries it. Empty: the token cannot be sent.
  thread_local std::string made_for;
  thread_local std::string made;
  const std::string& access_token = token->inner.access_token;
  if (made.empty() || made_for != access_token) {
    std::string value = "Bearer " + access_token;
    made = net::check_header_value(value) ? std::move(value) : std::string();
    made_for = access_token;
  }
  if (made.empty()) {
    // A signed compact token never holds such bytes; refuse rather than send a broken header.
    co_return core::Result<void>(
        core::fail("The access token cannot be sent: it holds a character that a header value "
                   "cannot carry"));
  }
  call.metadata.insert("authorization", made);
  co_return core::Result<void>();
}

}  // namespace kestro::controlplane::connection
