#include "kestro/controlplane/connection/bearer_token_injector.hpp"

#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <ctime>

#include "kestro/controlplane/connection/token_store.hpp"
#include "kestro/controlplane/cusp_commander_client.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/controlplane/token_mocks.hpp"
#include "kestro/testing/controlplane/tokens.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::controlplane::connection {
namespace {

using core::log::Level;
using ::testing::Return;
using testing::controlplane::Answer;
using testing::controlplane::FakeControlPlane;
using testing::controlplane::FetchResult;
using testing::controlplane::MockTokenFetching;

constexpr std::string_view kTokenTarget = "kestro_controlplane::connection::token";

// A token whose refresh falls due at `due` (Unix seconds).
ValidatedToken token_due_at(std::string access_token, std::int64_t due) {
  ValidatedToken token;
  token.inner.access_token = std::move(access_token);
  token.inner.token_type = "Bearer";
  token.inner.expires_in = 100;
  token.inner.updated_at = due - 100 + kTokenRefreshMarginSeconds;
  return token;
}

// A token store of its own, so that tests do not share the process-wide slot.
class MemoryTokenStore final : public TokenStoring {
 public:
  explicit MemoryTokenStore(std::optional<ValidatedToken> token) : token_(std::move(token)) {}
  asio::awaitable<std::optional<ValidatedToken>> token() override { co_return token_; }
  asio::awaitable<void> set_token(ValidatedToken token) override {
    token_ = std::move(token);
    co_return;
  }
  std::optional<ValidatedToken> token_;
};

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

class BearerTokenTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kDue = 1'700'000'000;

  BearerTokenTest() : clock_(std::make_shared<core::ManualClock>()) {
    clock_->set_system(core::Clock::SystemTime(std::chrono::seconds(kDue - 1)));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    core::run_task(io_, store_result(std::move(task), out));
    return std::move(*out);
  }

  core::Result<ValidatedToken> current(const TokenManager& manager) {
    return run(manager.current_token());
  }

  void at_due_second() { clock_->set_system(core::Clock::SystemTime(std::chrono::seconds(kDue))); }

  std::shared_ptr<core::ManualClock> clock_;
  std::shared_ptr<MockTokenFetching> fetcher_ = std::make_shared<MockTokenFetching>();
  asio::io_context io_;
  testing::LogCapture logs_;
};

TEST_F(BearerTokenTest, AnEmptyStoreIsNotRegistered) {
  TokenManager manager(fetcher_, std::make_shared<MemoryTokenStore>(std::nullopt), clock_);
  EXPECT_CALL(*fetcher_, fetch_token()).Times(0);
  auto result = current(manager);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure_line(), "The agent is not registered.");
  EXPECT_TRUE(logs_.contains(Level::Warn, kTokenTarget, "The agent is not registered."));
}

TEST_F(BearerTokenTest, RefreshesAtTheExactSecondAndStoresTheNewToken) {
  auto store = std::make_shared<MemoryTokenStore>(token_due_at("old", kDue));
  TokenManager manager(fetcher_, store, clock_);

  // One second early the stored token is used and nothing is fetched.
  EXPECT_CALL(*fetcher_, fetch_token()).Times(0);
  auto early = current(manager);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->inner.access_token, "old");
  EXPECT_TRUE(logs_.contains(Level::Debug, kTokenTarget, "Token not expired"));
  ::testing::Mock::VerifyAndClearExpectations(fetcher_.get());

  at_due_second();
  EXPECT_CALL(*fetcher_, fetch_token()).WillOnce(FetchResult(token_due_at("new", kDue + 3600)));
  auto refreshed = current(manager);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->inner.access_token, "new");
  ASSERT_TRUE(store->token_);
  EXPECT_EQ(store->token_->inner.access_token, "new");
  EXPECT_TRUE(logs_.contains(Level::Info, kTokenTarget,
                             "Token expired or expiring momentarily. Refreshing token."));
}

TEST_F(BearerTokenTest, AFailedRefreshKeepsTheStoredTokenAndIsTriedAgain) {
  auto store = std::make_shared<MemoryTokenStore>(token_due_at("old", kDue));
  TokenManager manager(fetcher_, store, clock_);
  at_due_second();
  EXPECT_CALL(*fetcher_, fetch_token())
      .Times(2)
      .WillRepeatedly(FetchResult(
          core::unexpected(core::Error("connection refused").context("token endpoint said no"))));

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = current(manager);
    ASSERT_FALSE(result);
    // The fetch error's own message, without its causes, in the result and in the log.
    EXPECT_EQ(result.error().failure_line(),
              "Unable to get a new token from Agent Controller: token endpoint said no");
  }
  EXPECT_EQ(store->token_->inner.access_token, "old");
  EXPECT_TRUE(
      logs_.contains(Level::Error, kTokenTarget,
                     "Unable to get a new token from Agent Controller: token endpoint said no"));
}

TEST_F(BearerTokenTest, AFixedManagerRefreshesToItsOwnToken) {
  auto manager = fixed_token_manager(token_due_at("fixed", 0));  // long expired
  auto result = current(manager);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->inner.access_token, "fixed");
}

// Calls through the real gRPC client over the layer, against the in-process control plane.
class BearerTokenCallTest : public BearerTokenTest {
 protected:
  BearerTokenCallTest() {
    fake_.answer_always("GetPolicy", Answer::reply(kestro::PolicyResponse()));
  }

  GrpcResult<PolicyResponse> call_policy(const TokenManager& manager, Metadata metadata = {}) {
    CuspCommanderClient client(std::make_unique<BearerTokenInjector>(
        open_cusp_commander_channel(::kestro::testing::test_runtime().executor(), fake_.address(),
                                    nullptr),
        manager));
    GrpcRequest<PolicyRequest> request{{"c", "a", "w"}, std::move(metadata), {}};
    return run(client.get_policy(std::move(request)));
  }

  FakeControlPlane fake_;
};

TEST_F(BearerTokenCallTest, NoStoredTokenSendsNothing) {
  TokenManager manager(fetcher_, std::make_shared<MemoryTokenStore>(std::nullopt), clock_);
  auto result = call_policy(manager);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, StatusCode::Unknown);
  EXPECT_EQ(result.error().message, "The agent is not registered.");
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(BearerTokenCallTest, EveryCallCarriesExactlyOneBearerHeaderWithTheCurrentToken) {
  auto store = std::make_shared<MemoryTokenStore>(token_due_at("old", kDue));
  TokenManager manager(fetcher_, store, clock_);

  ASSERT_TRUE(call_policy(
      manager, Metadata{{"authorization", "Basic c2VjcmV0"}, {"authorization", "Bearer other"}}));
  at_due_second();
  EXPECT_CALL(*fetcher_, fetch_token()).WillOnce(FetchResult(token_due_at("new", kDue + 3600)));
  ASSERT_TRUE(call_policy(manager));
  ASSERT_TRUE(call_policy(manager));  // the refreshed token is now the stored one

  auto calls = fake_.calls("GetPolicy");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].headers("authorization"), std::vector<std::string>{"Bearer old"});
  EXPECT_EQ(calls[1].headers("authorization"), std::vector<std::string>{"Bearer new"});
  EXPECT_EQ(calls[2].headers("authorization"), std::vector<std::string>{"Bearer new"});
  EXPECT_TRUE(logs_.contains(Level::Debug, "kestro_controlplane::connection",
                             "Injecting bearer token into CuspController headers"));
}

TEST_F(BearerTokenCallTest, ATokenThatCannotBeAHeaderValueIsNotSent) {
  TokenManager manager(
      fetcher_, std::make_shared<MemoryTokenStore>(token_due_at("a\nb", kDue + 3600)), clock_);
  auto result = call_policy(manager);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, StatusCode::Unknown);
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(BearerTokenCallTest, EachCallCarriesItsOwnTokensValueWhicheverTokensCameBefore) {
  // A header value made for one token is never sent for another, and a token refused once is
  // refused again.
  const struct {
    std::string token;
    bool sent;
  } cases[] = {{"first", true}, {"a\nb", false}, {"second", true},
               {"first", true}, {"a\nb", false}, {"first", true}};
  std::vector<std::vector<std::string>> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    TokenManager manager(
        fetcher_, std::make_shared<MemoryTokenStore>(token_due_at(c.token, kDue + 3600)), clock_);
    auto result = call_policy(manager);
    EXPECT_EQ(static_cast<bool>(result), c.sent);
    if (c.sent) expected.push_back({"Bearer " + c.token});
  }
  std::vector<std::vector<std::string>> sent;
  for (const auto& call : fake_.calls("GetPolicy")) sent.push_back(call.headers("authorization"));
  EXPECT_EQ(sent, expected);
}

TEST_F(BearerTokenCallTest, TheSharedManagerReadsTheProcessWideSlot) {
  {
    auto state = run(lock_control_plane_connection());
    // This manager reads the system clock.
    state->token = token_due_at("shared", std::time(nullptr) + 3600);
  }
  auto manager = shared_token_manager(fetcher_);
  ASSERT_TRUE(call_policy(manager));
  EXPECT_EQ(fake_.calls("GetPolicy").at(0).headers("authorization"),
            std::vector<std::string>{"Bearer shared"});
  auto state = run(lock_control_plane_connection());
  state->token.reset();
}

}  // namespace
}  // namespace kestro::controlplane::connection
