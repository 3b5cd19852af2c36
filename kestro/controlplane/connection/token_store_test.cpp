#include "kestro/controlplane/connection/token_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <set>

#include "kestro/controlplane/connection/token_fetcher.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/controlplane/token_mocks.hpp"
#include "kestro/testing/controlplane/tokens.hpp"

namespace kestro::controlplane::connection {
namespace {

namespace asio = boost::asio;
using kestro::testing::controlplane::fake_token_values;
using kestro::testing::controlplane::RawTokenFetcher;
using kestro::testing::controlplane::sign_test_token;

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  return core::run_task(io, std::move(task));
}

class SharedTokenStoreTest : public ::testing::Test {
 protected:
  // The slot is process-wide; start every test from an empty one.
  void SetUp() override {
    asio::io_context io;
    core::run_task(io, []() -> asio::awaitable<void> {
      auto state = co_await lock_control_plane_connection();
      state->token.reset();
    }());
  }
};

TEST_F(SharedTokenStoreTest, EveryInstanceReachesTheOneSlot) {
  EXPECT_EQ(run(SharedTokenStore().token()), std::nullopt);
  auto first = fake_token_values(1000, 300);
  auto second = fake_token_values(2000, 60);
  run(SharedTokenStore().set_token(first));
  EXPECT_EQ(run(SharedTokenStore().token()), first);
  run(SharedTokenStore().set_token(second));
  auto copy = run(SharedTokenStore().token());
  EXPECT_EQ(copy, second);

  // A copy is a copy.
  copy->inner.access_token = "changed";
  EXPECT_EQ(run(SharedTokenStore().token()), second);
}

TEST_F(SharedTokenStoreTest, ConcurrentWritersLeaveOneOfTheirTokens) {
  core::Runtime runtime(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        runtime.executor(),
        [i, &done]() -> asio::awaitable<void> {
          SharedTokenStore store;
          co_await store.set_token(fake_token_values(i, 1));
          auto read = co_await store.token();
          EXPECT_TRUE(read.has_value());
          ++done;
        },
        asio::detached);
  }
  while (done.load() < 64) std::this_thread::yield();
  auto last = runtime.block_on(SharedTokenStore().token());
  ASSERT_TRUE(last);
  EXPECT_GE(last->claims.exp, 0);
  EXPECT_LT(last->claims.exp, 64);
}

TEST(FixedTokenStore, KeepsItsToken) {
  auto t = fake_token_values(1000, 300);
  FixedTokenStore store(t);
  run(store.set_token(fake_token_values(5, 5)));
  EXPECT_EQ(run(store.token()), t);
  EXPECT_EQ(run(FixedTokenStore(std::nullopt).token()), std::nullopt);
}

TEST(TokenFixtures, FakeTokenIsDueAtOnce) {
  core::ManualClock clock(core::Clock::SystemTime(std::chrono::seconds(5000)));
  auto token = fake_token_values(5000, 300);
  EXPECT_EQ(token.inner.updated_at, 4700);
  EXPECT_EQ(token.claims.exp, 5000);
  EXPECT_TRUE(token_is_expiring(token.inner, clock));
  EXPECT_EQ(token.inner.access_token.size(), 15u);
  EXPECT_FALSE(decode_jws(token.inner.access_token));
}

TEST(TokenFixtures, SignedTestTokenVerifiesWithTheFixtureKey) {
  core::ManualClock clock(core::Clock::SystemTime(std::chrono::seconds(1'700'000'000)));
  auto token = sign_test_token("https://t.id.example", "t", 600, std::nullopt, clock);
  EXPECT_EQ(token.inner.updated_at, 1'700'000'000);
  EXPECT_EQ(token.inner.expires_in, 600);
  EXPECT_EQ(token.inner.token_type, "Bearer");
  EXPECT_EQ(token.claims, (Claims{"https://audience.example.kestro.test/x", "https://t.id.example",
                                  "t", 1'700'000'600}));
  EXPECT_EQ(sign_test_token("i", "t", 1, 42).inner.updated_at, 42);

  auto decoded = decode_jws(token.inner.access_token);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, token.header);
  EXPECT_EQ(decoded->header.kid->size(), 12u);
  EXPECT_EQ(parse_claims_json(decoded->payload), token.claims);
  auto key = SigningKey::from_pem(kestro::testing::controlplane::fixture_rsa_private_key_pem());
  ASSERT_TRUE(key);
  auto jwk = VerifyingKey::from_jwk(key->public_jwk("k"));
  EXPECT_TRUE(verify_jws(*decoded, JwsAlgorithm::RS256, *jwk));
}

TEST(TokenFixturesDeathTest, LifetimesOutOfRangeStop) {
  EXPECT_DEATH(sign_test_token("i", "t", std::numeric_limits<std::int64_t>::max() / 999),
               "TimeDelta::seconds out of bounds");
  EXPECT_DEATH(sign_test_token("i", "t", std::int64_t{1} << 50), "valid timestamp");
}

TEST(TokenFetchers, FixedAndRaw) {
  auto t = fake_token_values(1, 2);
  EXPECT_EQ(run(FixedTokenFetcher(t).fetch_token()), t);

  EXPECT_EQ(run(RawTokenFetcher(std::nullopt).fetch_token()).error().message(), "Error");
  auto clock =
      std::make_shared<core::ManualClock>(core::Clock::SystemTime(std::chrono::seconds(77)));
  auto raw = run(RawTokenFetcher("abc", clock).fetch_token());
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (ValidatedToken{JwtHeader{}, Claims{std::nullopt, "", "", 0},
                                  UnvalidatedToken("abc", "", 10000, 77)}));
}

// The doubles that the bearer-token layer's tests build on answer through their actions.
TEST(TokenMocks, AnswerThroughTheirActions) {
  using ::testing::_;
  kestro::testing::controlplane::MockTokenFetching fetcher;
  kestro::testing::controlplane::MockTokenStoring store;
  auto t = fake_token_values(1, 2);
  EXPECT_CALL(fetcher, fetch_token())
      .WillOnce(kestro::testing::controlplane::FetchResult(core::fail("no")));
  EXPECT_CALL(store, token()).WillOnce(kestro::testing::controlplane::StoredToken(t));
  EXPECT_CALL(store, set_token(t)).WillOnce(kestro::testing::controlplane::StoreDone());
  EXPECT_EQ(run(fetcher.fetch_token()).error().message(), "no");
  EXPECT_EQ(run(store.token()), t);
  run(store.set_token(t));
}

}  // namespace
}  // namespace kestro::controlplane::connection
