// Name lookups through the real kestro_proxy_host: requests for names that the DNS answers
// slowly or never do not hold up requests for other names nor start threads, and a name that
// never answers is given up by the loop check at its limit and ends its request at the forwarding
// connect deadline. Each test runs in a private network whose only DNS server is the test's own.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro/testing/net/fake_dns_server.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/private_resolver.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"

namespace kestro::testing::proxy_host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Only a bound on how long a broken host may keep a test waiting; no outcome depends on it.
constexpr auto kExchangeBound = seconds(90);
// Forwarding's limit for name lookup and connect together.
constexpr auto kConnectDeadline = seconds(30);

// The "Threads:" count of process `pid`; -1 when it cannot be read.
int thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A client connection to the proxy that sends one request and reads the answer until the host
// closes it.
class Client {
 public:
  Client(std::uint16_t proxy_port, const std::string& authority) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(proxy_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot connect to the proxy";
      return;
    }
    const std::string request = "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                                "\r\nConnection: close\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ADD_FAILURE() << "cannot send the request";
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Whether any answer has come so far (without waiting).
  bool answered() {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }

  // The status line of the answer, read until the host closes the connection; empty when none
  // came within the bound.
  std::string status_line() {
    std::string received;
    const auto until = Clock::now() + kExchangeBound;
    char buffer[4096];
    while (Clock::now() < until) {
      pollfd ready{fd_, POLLIN, 100};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    return received.substr(0, received.find("\r\n"));
  }

 private:
  int fd_ = -1;
};

class NameLookupTest : public ::testing::Test {
 protected:
  // Inside the private network: the DNS server, the server workload, and the host.
  void start() {
    auto dns = FakeDnsServer::start();
    ASSERT_TRUE(dns) << dns.error().message();
    dns_ = *std::move(dns);
    server_.on("/", ScriptedReply::text(200, "ok"));
    dir_ = temp_dir();
    write_text(dir_ / "empty.pem", "");
    host_ = std::make_unique<HostProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--server-roots",
                                 (dir_ / "empty.pem").string()},
        dir_);
    proxy_port_ = host_->next_listening_port();
    ASSERT_NE(proxy_port_, 0) << host_->standard_error();
  }

  void TearDown() override {
    host_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string authority(std::string_view name) const {
    return std::string(name) + ":" + std::to_string(server_.port());
  }

  bool asked(std::string_view name) const {
    const auto until = Clock::now() + kExchangeBound;
    while (dns_->questions_for(name) == 0) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::unique_ptr<FakeDnsServer> dns_;
  TestHttpServer server_;
  std::filesystem::path dir_;
  std::unique_ptr<HostProcess> host_;
  std::uint16_t proxy_port_ = 0;
};

TEST_F(NameLookupTest, ASlowNameDoesNotHoldUpAnother) {
  // glibc waits longer than the test holds the slow answer back.
  KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:30 attempts:1");
  ASSERT_NO_FATAL_FAILURE(start());
  dns_->hold("slow.test", "127.0.0.1");
  dns_->answer("fast.test", "127.0.0.1");

  Client slow(proxy_port_, authority("slow.test"));
  ASSERT_TRUE(asked("slow.test"));
  Client fast(proxy_port_, authority("fast.test"));
  EXPECT_EQ(fast.status_line(), "HTTP/1.1 200 OK") << host_->standard_error();
  EXPECT_FALSE(slow.answered());

  dns_->release("slow.test");
  EXPECT_EQ(slow.status_line(), "HTTP/1.1 200 OK") << host_->standard_error();
}

TEST_F(NameLookupTest, ManyRequestsByNameAtOnceAreAllAnswered) {
  // Answers that a lost question would wait for come again within seconds.
  KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:2 attempts:5");
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kNames = 4;
  constexpr int kRounds = 3;
  constexpr int kClients = 48;
  // The answers come a few milliseconds late, while the workers sleep in their event loops.
  for (int n = 0; n < kNames; ++n) {
    dns_->answer("n" + std::to_string(n) + ".test", "127.0.0.1", std::chrono::milliseconds(n));
  }
  for (int round = 0; round < kRounds; ++round) {
    const auto sent = Clock::now();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      const int n = (round + i) % (kNames + 1);
      const std::string name = n == kNames ? "localhost" : "n" + std::to_string(n) + ".test";
      clients.push_back(std::make_unique<Client>(proxy_port_, authority(name)));
    }
    int answered = 0;
    for (const auto& client : clients) answered += client->status_line() == "HTTP/1.1 200 OK";
    EXPECT_EQ(answered, kClients) << "round " << round << "\n" << host_->standard_error();
    // Each takes milliseconds; a request that waited on anything but its own lookups and
    // connection would take seconds.
    EXPECT_LT(Clock::now() - sent, seconds(20)) << "round " << round;
  }
}

TEST_F(NameLookupTest, ANameThatNeverAnswersEndsAtTheConnectDeadline) {
  // The resolver would give up after 20 s and 40 s more, well after both limits.
  KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:20 attempts:2");
  ASSERT_NO_FATAL_FAILURE(start());
  dns_->never_answer("never.test");
  dns_->answer("fast.test", "127.0.0.1");

  const auto sent = Clock::now();
  Client never(proxy_port_, authority("never.test"));
  ASSERT_TRUE(asked("never.test"));
  {
    Client fast(proxy_port_, authority("fast.test"));
    EXPECT_EQ(fast.status_line(), "HTTP/1.1 200 OK") << host_->standard_error();
  }
  EXPECT_EQ(host_->standard_error().find("Unable to resolve the address never.test"),
            std::string::npos)
      << "the other request was answered only after the hanging lookup ended";
  // The loop check gives up at forwarding's limit and lets the request go on; that limit counts
  // from the loop check's lookup, so forwarding gives up at once: one limit in all.
  ASSERT_TRUE(host_->wait_for_standard_error("Unable to resolve the address never.test"))
      << host_->standard_error();
  const auto forwarding = Clock::now();
  EXPECT_GE(forwarding - sent, kConnectDeadline);
  EXPECT_LT(forwarding - sent, kConnectDeadline + seconds(5));
  EXPECT_EQ(never.status_line().substr(0, 12), "HTTP/1.1 504") << host_->standard_error();
  // Well before the system's resolver would give up.
  EXPECT_LT(Clock::now() - sent, kConnectDeadline + seconds(5));
  {
    Client fast(proxy_port_, authority("fast.test"));
    EXPECT_EQ(fast.status_line(), "HTTP/1.1 200 OK") << host_->standard_error();
  }
  EXPECT_NE(host_->standard_error().find("error trying to connect: operation timed out"),
            std::string::npos)
      << host_->standard_error();
}

TEST_F(NameLookupTest, NamesThatNeverAnswerHoldUpNoOtherAndStartNoThread) {
  // The resolver would give up after 20 s and 40 s more, well after both limits.
  KESTRO_RERUN_IN_PRIVATE_RESOLVER("timeout:20 attempts:2");
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kHanging = 200;
  dns_->answer("fast.test", "127.0.0.1");
  {
    // Whatever the host starts on its first request is there before the count is taken.
    Client first(proxy_port_, authority("fast.test"));
    ASSERT_EQ(first.status_line(), "HTTP/1.1 200 OK") << host_->standard_error();
  }
  const int threads = thread_count(host_->pid());
  ASSERT_GT(threads, 0);

  const auto sent = Clock::now();
  std::vector<std::unique_ptr<Client>> hanging;
  for (int i = 0; i < kHanging; ++i) {
    const std::string name = "never" + std::to_string(i) + ".test";
    dns_->never_answer(name);
    hanging.push_back(std::make_unique<Client>(proxy_port_, authority(name)));
  }
  for (int i = 0; i < kHanging; ++i) {
    ASSERT_TRUE(asked("never" + std::to_string(i) + ".test")) << host_->standard_error();
  }
  EXPECT_LE(thread_count(host_->pid()), threads);

  // A name in /etc/hosts is answered while every one of them waits.
  const auto local_sent = Clock::now();
  {
    Client local(proxy_port_, authority("localhost"));
    EXPECT_EQ(local.status_line(), "HTTP/1.1 200 OK") << host_->standard_error();
  }
  EXPECT_LT(Clock::now() - local_sent, seconds(1));
  for (const auto& client : hanging) EXPECT_FALSE(client->answered());

  // The loop check gives each up at forwarding's limit, which counts from the loop check's
  // lookup: the client hears 504 one limit after its request, not two.
  ASSERT_TRUE(host_->wait_for_standard_error("Unable to resolve the address never"))
      << host_->standard_error();
  const auto loop_check = Clock::now() - sent;
  EXPECT_GE(loop_check, kConnectDeadline);
  EXPECT_LT(loop_check, kConnectDeadline + seconds(5));
  for (const auto& client : hanging) {
    EXPECT_EQ(client->status_line().substr(0, 12), "HTTP/1.1 504") << host_->standard_error();
  }
  EXPECT_LT(Clock::now() - sent, kConnectDeadline + seconds(5));
  EXPECT_LE(thread_count(host_->pid()), threads);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
