// The name-resolution pool against the system's resolver, pointed at a DNS server of the test's
// own in a private network: names answered at once, or held until the test releases them.

#include "kestro/net/name_resolution.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestro/testing/net/fake_dns_server.hpp"
#include "kestro/testing/net/private_resolver.hpp"

namespace kestro::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testing::FakeDnsServer;

// Only bounds on how long a broken pool may keep a test waiting; no outcome depends on them.
constexpr auto kBound = std::chrono::seconds(20);
// Held answers come well within glibc's wait, so a held name never times out by itself.
constexpr std::string_view kResolverOptions = "timeout:30 attempts:1";

// One lookup's outcome, delivered on the context's thread and read on the test's.
class Outcome {
 public:
  void set(error_code ec, const NameLookupResults& results) {
    std::vector<std::string> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
    const std::lock_guard lock(mutex_);
    ++deliveries_;
    ec_ = ec;
    addresses_ = std::move(addresses);
    done_.notify_all();
  }

  bool wait() {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, kBound, [this] { return deliveries_ > 0; });
  }

  bool done() const {
    const std::lock_guard lock(mutex_);
    return deliveries_ > 0;
  }
  int deliveries() const {
    const std::lock_guard lock(mutex_);
    return deliveries_;
  }
  error_code error() const {
    const std::lock_guard lock(mutex_);
    return ec_;
  }
  std::vector<std::string> addresses() const {
    const std::lock_guard lock(mutex_);
    return addresses_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  int deliveries_ = 0;
  error_code ec_;
  std::vector<std::string> addresses_;
};

class NameResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::inside_private_resolver()) return;
    auto started = FakeDnsServer::start();
    ASSERT_TRUE(started) << started.error().message();
    dns_ = *std::move(started);
    thread_ = std::thread([this] { context_.run(); });
  }

  void TearDown() override {
    if (!thread_.joinable()) return;
    work_.reset();
    context_.stop();
    thread_.join();
  }

  // Starts a lookup of `host` port 80; `signal`, when given, can cancel it.
  std::shared_ptr<Outcome> start(NameResolution& pool, const std::string& host,
                                 asio::cancellation_signal* signal = nullptr) {
    auto outcome = std::make_shared<Outcome>();
    auto handler = [outcome](error_code ec, NameLookupResults results) {
      outcome->set(ec, results);
    };
    asio::post(context_, [this, &pool, host, signal, handler] {
      if (signal != nullptr) {
        pool.async_resolve(context_.get_executor(), host, "80", {},
                           asio::bind_cancellation_slot(signal->slot(), handler));
      } else {
        pool.async_resolve(context_.get_executor(), host, "80", {}, handler);
      }
    });
    return outcome;
  }

  void cancel(asio::cancellation_signal& signal) {
    asio::post(context_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  }

  // Waits until `condition` holds; false when it still does not after the bound.
  static bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool asked(std::string_view name) const {
    return eventually([&] { return dns_->questions_for(name) > 0; });
  }

  std::unique_ptr<FakeDnsServer> dns_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      context_.get_executor()};
  std::thread thread_;
};

TEST_F(NameResolutionTest, AHeldLookupDoesNotDelayAnother) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER(kResolverOptions);
  dns_->hold("slow.test", "10.0.0.1");
  dns_->answer("fast.test", "10.0.0.2");
  auto& pool = NameResolution::process();

  const auto slow = start(pool, "slow.test");
  ASSERT_TRUE(asked("slow.test"));
  const auto fast = start(pool, "fast.test");
  ASSERT_TRUE(fast->wait());
  EXPECT_FALSE(fast->error()) << fast->error().message();
  EXPECT_EQ(fast->addresses(), std::vector<std::string>{"10.0.0.2"});
  EXPECT_FALSE(slow->done());

  dns_->release("slow.test");
  ASSERT_TRUE(slow->wait());
  EXPECT_FALSE(slow->error()) << slow->error().message();
  EXPECT_EQ(slow->addresses(), std::vector<std::string>{"10.0.0.1"});
}

TEST_F(NameResolutionTest, AWaiterGivesUpAtItsDeadlineWhileTheLookupRuns) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER(kResolverOptions);
  dns_->hold("hang.test", "10.0.0.1");
  dns_->answer("after.test", "10.0.0.3");
  // A context of its own that runs only while the lookup is awaited: run() returning shows the
  // abandoned lookup no longer counts as its work.
  asio::io_context context;
  std::optional<NameLookupOutcome> outcome;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        outcome = co_await resolve_name(
            "hang.test", "80", {},
            std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
      },
      asio::detached);
  context.run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<0>(*outcome), asio::error::timed_out);
  EXPECT_EQ(dns_->questions_for("hang.test"), 1u);
  EXPECT_EQ(NameResolution::process().load().running, 1u);

  // Cancelled through its slot: the same prompt end, with operation_aborted.
  asio::cancellation_signal signal;
  const auto cancelled = start(NameResolution::process(), "hang.test", &signal);
  cancel(signal);
  ASSERT_TRUE(cancelled->wait());
  EXPECT_EQ(cancelled->error(), asio::error::operation_aborted);

  // The late answer goes nowhere, and the thread takes the next lookup.
  dns_->release("hang.test");
  ASSERT_TRUE(eventually([] { return NameResolution::process().load().running == 0; }));
  const auto after = start(NameResolution::process(), "after.test");
  ASSERT_TRUE(after->wait());
  EXPECT_EQ(after->addresses(), std::vector<std::string>{"10.0.0.3"});
  EXPECT_EQ(cancelled->deliveries(), 1);
}

TEST_F(NameResolutionTest, OverlappingLookupsOfOneNameShareOneCall) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER(kResolverOptions);
  dns_->hold("shared.test", "10.0.0.4");
  auto& pool = NameResolution::process();
  std::vector<std::shared_ptr<Outcome>> outcomes;
  outcomes.push_back(start(pool, "shared.test"));
  ASSERT_TRUE(asked("shared.test"));
  // One of them gives up; the others still get the answer.
  asio::cancellation_signal signal;
  const auto leaving = start(pool, "shared.test", &signal);
  for (int i = 0; i < 3; ++i) outcomes.push_back(start(pool, "shared.test"));
  cancel(signal);
  ASSERT_TRUE(leaving->wait());
  EXPECT_EQ(leaving->error(), asio::error::operation_aborted);

  dns_->release("shared.test");
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome->wait());
    EXPECT_EQ(outcome->addresses(), std::vector<std::string>{"10.0.0.4"});
  }
  EXPECT_EQ(dns_->questions_for("shared.test"), 1u);
}

TEST_F(NameResolutionTest, LookupsBeyondTheBoundQueueAndACancelledOneLeaves) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER(kResolverOptions);
  auto& pool = NameResolution::process();
  std::vector<std::shared_ptr<Outcome>> held;
  for (std::size_t i = 0; i < NameResolution::kThreadLimit; ++i) {
    const std::string name = "held" + std::to_string(i) + ".test";
    dns_->hold(name, "10.0.1." + std::to_string(i + 1));
    held.push_back(start(pool, name));
  }
  for (std::size_t i = 0; i < NameResolution::kThreadLimit; ++i) {
    ASSERT_TRUE(asked("held" + std::to_string(i) + ".test"));
  }
  dns_->answer("queued.test", "10.0.2.1");
  dns_->answer("next.test", "10.0.2.2");
  asio::cancellation_signal signal;
  const auto queued = start(pool, "queued.test", &signal);
  const auto next = start(pool, "next.test");
  ASSERT_TRUE(eventually([&] { return pool.load().queued == 2; }));
  EXPECT_EQ(pool.load().threads, NameResolution::kThreadLimit);
  EXPECT_EQ(pool.load().running, NameResolution::kThreadLimit);

  cancel(signal);
  ASSERT_TRUE(queued->wait());
  EXPECT_EQ(queued->error(), asio::error::operation_aborted);
  EXPECT_EQ(pool.load().queued, 1u);
  EXPECT_FALSE(next->done());

  // One thread comes free: the lookup that stayed in the queue runs, the one that left does not.
  dns_->release("held0.test");
  ASSERT_TRUE(held[0]->wait());
  ASSERT_TRUE(next->wait());
  EXPECT_EQ(next->addresses(), std::vector<std::string>{"10.0.2.2"});
  EXPECT_EQ(dns_->questions_for("queued.test"), 0u);
  for (std::size_t i = 1; i < NameResolution::kThreadLimit; ++i) {
    dns_->release("held" + std::to_string(i) + ".test");
  }
  for (const auto& outcome : held) ASSERT_TRUE(outcome->wait());
}

}  // namespace
}  // namespace kestro::net
