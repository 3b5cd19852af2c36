// Name lookups against a DNS server of the test's own in a private network: names answered at
// once, held until the test releases them, or never answered; /etc/hosts is the machine's.

#include "kestro/net/name_resolution.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestro/core/runtime.hpp"
#include "kestro/testing/net/fake_dns_server.hpp"
#include "kestro/testing/net/private_resolver.hpp"

namespace kestro::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using testing::FakeDnsServer;

// Only bounds on how long broken lookups may keep a test waiting; no outcome depends on them.
constexpr auto kBound = std::chrono::seconds(20);
// The DNS server's own time-outs lie well beyond any test, so that only the test ends a lookup.
constexpr std::string_view kResolverOptions = "timeout:30 attempts:1";

// One lookup's outcome, delivered on a context thread and read on the test's.
class Outcome {
 public:
  void set(error_code ec, const NameLookupResults& results) {
    std::vector<std::string> endpoints;
    for (const auto& entry : results) {
      endpoints.push_back(entry.endpoint().address().to_string() + " " +
                          std::to_string(entry.endpoint().port()));
    }
    const std::lock_guard lock(mutex_);
    ++deliveries_;
    ec_ = ec;
    endpoints_ = std::move(endpoints);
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
  // "address port" of each result.
  std::vector<std::string> endpoints() const {
    const std::lock_guard lock(mutex_);
    return endpoints_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  int deliveries_ = 0;
  error_code ec_;
  std::vector<std::string> endpoints_;
};

// The "Threads:" line of /proc/self/status.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Open sockets of this process that a program it runs would inherit.
int inheritable_sockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const auto target = std::filesystem::read_symlink(entry.path(), ignored);
    if (target.string().rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++count;
  }
  return count;
}

class NameResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::inside_private_resolver()) return;
    auto started = FakeDnsServer::start();
    ASSERT_TRUE(started) << started.error().message();
    dns_ = *std::move(started);
    // Several threads run the context, as the runtime's shared one does; the test's own calls
    // go through one strand of it, the lookups take strands of their own.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { context_.run(); });
  }

  void TearDown() override {
    if (threads_.empty()) return;
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Starts a lookup of `host` and `service`; `signal`, when given, can cancel it.
  std::shared_ptr<Outcome> start(const std::string& host,
                                 asio::cancellation_signal* signal = nullptr,
                                 const std::string& service = "80", NameLookupFlags flags = {}) {
    auto outcome = std::make_shared<Outcome>();
    auto handler = [outcome](error_code ec, NameLookupResults results) {
      outcome->set(ec, results);
    };
    asio::post(strand_, [this, host, service, flags, signal, handler] {
      auto& resolution = NameResolution::process();
      if (signal != nullptr) {
        resolution.async_resolve(strand_, host, service, flags,
                                 asio::bind_cancellation_slot(signal->slot(), handler));
      } else {
        resolution.async_resolve(strand_, host, service, flags, handler);
      }
    });
    return outcome;
  }

  void cancel(asio::cancellation_signal& signal) {
    asio::post(strand_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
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

  // No lookup left running, and none of its sockets.
  static bool all_ended() {
    return eventually([] {
      const auto load = NameResolution::process().load();
      return load.lookups == 0 && load.sockets == 0;
    });
  }

  std::unique_ptr<FakeDnsServer> dns_;
  asio::io_context context_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(context_);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      context_.get_executor()};
  std::vector<std::thread> threads_;
};

struct LookupCase {
  std::string host;
  std::string service;
  NameLookupFlags flags;
  error_code error;
  std::vector<std::string> endpoints;
};

TEST_F(NameResolutionTest, AnswersAsTheSystemResolverWould) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER(kResolverOptions);
  dns_->answer("fast.test", "10.0.0.2");
  dns_->answer("localhost", "10.9.9.9");
  const auto numeric_service = asio::ip::resolver_base::numeric_service;
  const auto numeric_host = asio::ip::resolver_base::numeric_host;
  const std::vector<LookupCase> cases = {
      // The hosts file comes before DNS (the machine's has "127.0.0.1 localhost").
      {"localhost", "8443", {}, {}, {"127.0.0.1 8443"}},
      {"fast.test", "80", {}, {}, {"10.0.0.2 80"}},
      {"FAST.test.", "80", numeric_service, {}, {"10.0.0.2 80"}},
      {"missing.test", "80", {}, asio::error::host_not_found, {}},
      // Address texts need no lookup, in every form getaddrinfo reads them.
      {"127.0.0.1", "80", {}, {}, {"127.0.0.1 80"}},
      {"127.1", "80", {}, {}, {"127.0.0.1 80"}},
      {"0x7f.0.0.1", "80", numeric_host, {}, {"127.0.0.1 80"}},
      {"::1", "443", numeric_host, {}, {"::1 443"}},
      {"2001:db8::7", "0", {}, {}, {"2001:db8::7 0"}},
      {"fast.test", "80", numeric_host, asio::error::host_not_found, {}},
      {"127.0.0.1 ", "80", numeric_host, asio::error::host_not_found, {}},
      // Services.
      {"127.0.0.1", "", {}, {}, {"127.0.0.1 0"}},
      {"127.0.0.1", "65535", numeric_service, {}, {"127.0.0.1 65535"}},
      {"127.0.0.1", "65536", {}, asio::error::service_not_found, {}},
      {"fast.test", "no-such-service", {}, asio::error::service_not_found, {}},
      {"fast.test", "http", numeric_service, asio::error::host_not_found, {}},
      {"fast.test", "-1", numeric_service, asio::error::host_not_found, {}},
  };
  for (const auto& c : cases) {
    const auto outcome = start(c.host, nullptr, c.service, c.flags);
    ASSERT_TRUE(outcome->wait()) << c.host;
    EXPECT_EQ(outcome->error(), c.error)
        << c.host << " " << c.service << ": " << outcome->error().message();
    EXPECT_EQ(outcome->endpoints(), c.endpoints) << c.host << " " << c.service;
  }
  EXPECT_EQ(dns_->questions_for("localhost"), 0u);
  // A service name is read from the services database, where the machine has one.
  if (std::filesystem::exists("/etc/services")) {
    const auto named = start("fast.test", nullptr, "https");
    ASSERT_TRUE(named->wait());
    EXPECT_EQ(named->endpoints(), std::vector<std::string>{"10.0.0.2 443"});
  }
  EXPECT_TRUE(all_ended());
}

TEST_F(NameResolutionTest, AHeldLookupDoesNotDelayAnother) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER(kResolverOptions);
  dns_->hold("slow.test", "10.0.0.1");
  dns_->answer("fast.test", "10.0.0.2");

  const auto slow = start("slow.test");
  ASSERT_TRUE(asked("slow.test"));
  const auto fast = start("fast.test");
  ASSERT_TRUE(fast->wait());
  EXPECT_FALSE(fast->error()) << fast->error().message();
  EXPECT_EQ(fast->endpoints(), std::vector<std::string>{"10.0.0.2 80"});
  EXPECT_FALSE(slow->done());

  dns_->release("slow.test");
  ASSERT_TRUE(slow->wait());
  EXPECT_FALSE(slow->error()) << slow->error().message();
  EXPECT_EQ(slow->endpoints(), std::vector<std::string>{"10.0.0.1 80"});
  EXPECT_TRUE(all_ended());
}

TEST_F(NameResolutionTest, ALookupEndsAtItsDeadlineAndOnCancellation) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER(kResolverOptions);
  dns_->never_answer("hang.test");
  dns_->hold("held.test", "10.0.0.3");
  // A context of its own that runs only while the lookup is awaited: run() returning shows the
  // lookup left no work behind.
  asio::io_context context;
  std::optional<NameLookupOutcome> outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        outcome = co_await resolve_name("hang.test", "80", {}, deadline);
      },
      asio::detached);
  context.run();
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<0>(*outcome), asio::error::timed_out);
  EXPECT_TRUE(std::get<1>(*outcome).empty());
  EXPECT_GE(dns_->questions_for("hang.test"), 1u);
  EXPECT_TRUE(all_ended());

  // Cancelled through its slot: operation_aborted once, and its socket closed at once.
  asio::cancellation_signal signal;
  const auto cancelled = start("held.test", &signal);
  ASSERT_TRUE(asked("held.test"));
  EXPECT_EQ(NameResolution::process().load().lookups, 1u);
  cancel(signal);
  ASSERT_TRUE(cancelled->wait());
  EXPECT_EQ(cancelled->error(), asio::error::operation_aborted);
  EXPECT_TRUE(all_ended());

  // The late answer goes nowhere; the name is still answered to the next lookup.
  dns_->release("held.test");
  const auto after = start("held.test");
  ASSERT_TRUE(after->wait());
  EXPECT_EQ(after->endpoints(), std::vector<std::string>{"10.0.0.3 80"});
  EXPECT_EQ(cancelled->deliveries(), 1);
}

TEST_F(NameResolutionTest, ManyNamesThatNeverAnswerCostNoThreadAndDelayNoName) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER(kResolverOptions);
  constexpr int kHanging = 200;
  dns_->answer("fast.test", "10.0.0.2");
  const int threads_before = thread_count();

  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<std::shared_ptr<Outcome>> hanging;
  for (int i = 0; i < kHanging; ++i) {
    const std::string name = "hang" + std::to_string(i) + ".test";
    dns_->never_answer(name);
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    hanging.push_back(start(name, signals.back().get()));
  }
  for (int i = 0; i < kHanging; ++i) ASSERT_TRUE(asked("hang" + std::to_string(i) + ".test"));
  EXPECT_EQ(NameResolution::process().load().lookups, static_cast<std::size_t>(kHanging));
  EXPECT_EQ(thread_count(), threads_before);
  // A program this process runs gets none of their sockets.
  EXPECT_EQ(inheritable_sockets(), 0);

  const auto from_hosts = start("localhost");
  const auto from_dns = start("fast.test");
  ASSERT_TRUE(from_hosts->wait());
  EXPECT_EQ(from_hosts->endpoints(), std::vector<std::string>{"127.0.0.1 80"});
  ASSERT_TRUE(from_dns->wait());
  EXPECT_EQ(from_dns->endpoints(), std::vector<std::string>{"10.0.0.2 80"});
  for (const auto& outcome : hanging) EXPECT_FALSE(outcome->done());

  for (auto& signal : signals) cancel(*signal);
  for (const auto& outcome : hanging) {
    ASSERT_TRUE(outcome->wait());
    EXPECT_EQ(outcome->error(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(all_ended());
}

// Lookups by name as the engine makes them: from many tasks on several one-thread workers at
// once, the answers arriving (after their delays) while the workers sleep in their event loops.
// Each lookup completes, with its own answer, within the bound: none waits on another's.
TEST_F(NameResolutionTest, ManyLookupsOnOneThreadWorkersAllComplete) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:2 attempts:5");
  constexpr std::size_t kWorkers = 4;
  constexpr int kTasksPerWorker = 16;
  constexpr int kLookupsPerTask = 8;
  constexpr int kNames = 6;
  for (int n = 0; n < kNames; ++n) {
    dns_->answer("n" + std::to_string(n) + ".test", "10.0.1." + std::to_string(n + 1),
                 std::chrono::milliseconds(n));
  }
  std::atomic<int> completed{0};
  std::atomic<int> wrong{0};
  {
    core::PerCpuWorkers workers(kWorkers);
    for (std::size_t w = 0; w < kWorkers; ++w) {
      for (int t = 0; t < kTasksPerWorker; ++t) {
        asio::co_spawn(
            workers.io_context(w),
            [&completed, &wrong, t]() -> asio::awaitable<void> {
              for (int i = 0; i < kLookupsPerTask; ++i) {
                const int n = (t + i) % (kNames + 1);
                // Every seventh a name from /etc/hosts: answered inside the call into c-ares.
                const std::string name =
                    n == kNames ? "localhost" : "n" + std::to_string(n) + ".test";
                const std::string expected =
                    n == kNames ? "127.0.0.1" : "10.0.1." + std::to_string(n + 1);
                auto [ec, results] = co_await resolve_name(
                    name, "80", {}, std::chrono::steady_clock::now() + kBound);
                if (ec || results.empty() ||
                    results.begin()->endpoint().address().to_string() != expected) {
                  ++wrong;
                }
                ++completed;
              }
            },
            asio::detached);
      }
    }
    constexpr int kLookups = static_cast<int>(kWorkers) * kTasksPerWorker * kLookupsPerTask;
    EXPECT_TRUE(eventually([&] { return completed.load() == kLookups; }))
        << kLookups - completed.load() << " lookups never completed";
    EXPECT_EQ(wrong.load(), 0);
  }
  EXPECT_TRUE(all_ended());
}

TEST_F(NameResolutionTest, ADnsServerThatGivesUpIsTheResolversTryAgain) {
  // c-ares' own time-out, well before any deadline: the error getaddrinfo gives for it.
  KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:1 attempts:1");
  dns_->never_answer("hang.test");
  const auto outcome = start("hang.test");
  ASSERT_TRUE(outcome->wait());
  EXPECT_EQ(outcome->error(), asio::error::host_not_found_try_again) << outcome->error().message();
  EXPECT_TRUE(all_ended());
}

TEST_F(NameResolutionTest, AContextDestroyedFirstDropsTheHandler) {
  KESTRO_RERUN_IN_PRIVATE_RESOLVER(kResolverOptions);
  dns_->never_answer("hang.test");
  auto handler_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = handler_alive;
  {
    asio::io_context context;
    NameResolution::process().async_resolve(
        context.get_executor(), "hang.test", "80", {},
        [held = std::move(handler_alive)](error_code, const NameLookupResults&) {
          ADD_FAILURE() << "a destroyed context's handler ran";
        });
    // Runs the lookup until its question is out, then leaves it waiting.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (dns_->questions_for("hang.test") == 0 && std::chrono::steady_clock::now() < until) {
      context.run_one_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(dns_->questions_for("hang.test"), 0u);
    EXPECT_EQ(NameResolution::process().load().lookups, 1u);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(all_ended());
}

}  // namespace
}  // namespace kestro::net
