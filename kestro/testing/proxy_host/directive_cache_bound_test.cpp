// The directive cache's bound, seen from outside the real kestro_proxy_host program: clients that
// name a new host with every request make a new directive-cache entry each, and the host's
// memory stays within the cache's stated byte bound, at its peak, however many hosts they name.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"
#include "kestro/testing/proxy_host/process_usage.hpp"

namespace kestro::testing::proxy_host {
namespace {

constexpr std::uint64_t kKiB = 1024;
// Beside the cache, what a burst of requests leaves for a while: the event queue's backlog (sent
// on within seconds) and heap blocks freed but kept by the workers' arenas (the host hands them
// back once a minute). Measured: the whole growth is 17 to 25 MiB, the cache's 10,000 entries
// about 17 MiB of it.
constexpr std::uint64_t kMarginKiB = 16 * 1024;

// Twenty times the cache's entry bound; without a bound, this many hosts grew the process by over
// 300 MB. A sanitizer build, where memory says nothing, only takes the cache through its bound
// and well into eviction.
constexpr int kDistinctHosts = KESTRO_SANITIZED_BUILD
                                   ? 2 * static_cast<int>(proxy::cache::kDirectiveCacheMaxEntries)
                                   : 200'000;
// Keep-alive connections, each sending its share one request after the other.
constexpr int kClients = 8;

// The n-th host: an address in 127.0.0.0/8 of its own, never 127.0.0.1 (where the proxy listens).
std::string host_number(int n) {
  const auto u = static_cast<unsigned>(n);
  return "127." + std::to_string(1 + (u >> 16)) + "." + std::to_string((u >> 8) & 0xFF) + "." +
         std::to_string(u & 0xFF);
}

// Reads one answer's head and its Content-Length body from `fd` into `buffer`, which keeps what
// follows; its status code, or 0 when the connection ended first.
int read_answer(int fd, std::string& buffer) {
  for (;;) {
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t body = 0;
      std::string lower(buffer, 0, head_end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto length = lower.find("\r\ncontent-length:");
      if (length != std::string::npos) body = std::stoul(lower.substr(length + 17));
      if (buffer.size() >= head_end + 4 + body) {
        const int status = buffer.size() > 12 ? std::stoi(buffer.substr(9, 3)) : 0;
        buffer.erase(0, head_end + 4 + body);
        return status;
      }
    }
    char piece[16 * 1024];
    const auto got = ::recv(fd, piece, sizeof piece, 0);
    if (got <= 0) return 0;
    buffer.append(piece, static_cast<std::size_t>(got));
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Sends requests for hosts [first, first + count) (or `count` for host `first` alone) on one
// keep-alive connection, each after the previous answer; the number of answers.
int request_hosts(std::uint16_t proxy_port, std::uint16_t target_port, int first, int count,
                  bool same_host) {
  const int fd = connect_loopback(proxy_port);
  if (fd < 0) return 0;
  std::string buffer;
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const std::string authority =
        host_number(same_host ? first : first + i) + ":" + std::to_string(target_port);
    const std::string request =
        "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (!send_all(fd, request) || read_answer(fd, buffer) == 0) break;
    ++answered;
  }
  ::close(fd);
  return answered;
}

// `total` requests shared among the clients, in parallel; the answers.
int request_in_parallel(std::uint16_t proxy_port, std::uint16_t target_port, int first, int total,
                        bool same_host) {
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  const int share = total / kClients;
  for (int c = 0; c < kClients; ++c) {
    const int count = c + 1 < kClients ? share : total - share * (kClients - 1);
    const int from = same_host ? first : first + c * share;
    clients.emplace_back([&answered, proxy_port, target_port, from, count, same_host] {
      answered += request_hosts(proxy_port, target_port, from, count, same_host);
    });
  }
  for (auto& client : clients) client.join();
  return answered.load();
}

TEST(DirectiveCacheBound, DistinctHostsGrowTheHostByNoMoreThanTheCachesByteBound) {
  const auto dir = temp_dir();
  HostProcess host({"--listen", "127.0.0.1:0", "--bench", "bound-test-token"}, dir,
                   {"KESTRO_LOG_LEVEL=warn"});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();
  // Every host is an address of this machine at the proxy's own port: each request gets its
  // directive (and so its cache entry) before the host refuses to connect to itself, which costs
  // no connection and no name lookup.
  const std::uint16_t target_port = proxy_port;

  // What the host sets up once (its workers' heaps, the connections' records) is in place
  // before the measure: the same requests, for one host.
  ASSERT_EQ(request_in_parallel(proxy_port, target_port, 0, 2'000, true), 2'000)
      << notable_log(host);
  const auto rss_before = status_kib(host.pid(), "VmRSS");
  const auto cpu_before = cpu_seconds(host.pid());
  // From here on VmHWM is the peak of the distinct hosts alone.
  std::ofstream(std::filesystem::path("/proc") / std::to_string(host.pid()) / "clear_refs") << "5";

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(request_in_parallel(proxy_port, target_port, 1, kDistinctHosts, false), kDistinctHosts)
      << notable_log(host);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  const auto rss_after = status_kib(host.pid(), "VmRSS");
  const auto peak = status_kib(host.pid(), "VmHWM");
  const auto cpu = cpu_seconds(host.pid()) - cpu_before;

  // The bound was reached, and said so.
  EXPECT_TRUE(host.wait_for_standard_error("The directive cache is at its bound of " +
                                           std::to_string(proxy::cache::kDirectiveCacheMaxEntries) +
                                           " entries"))
      << notable_log(host);

  const auto growth = peak > rss_before ? peak - rss_before : 0;
  std::cout << "[directive cache bound] " << kDistinctHosts << " hosts in " << seconds.count()
            << " s (the host's CPU " << cpu << " s), VmRSS " << rss_before << " -> " << rss_after
            << " KiB, peak growth " << growth << " KiB\n";
  RecordProperty("growth_kib", std::to_string(growth));
#if !KESTRO_SANITIZED_BUILD
  EXPECT_LT(growth, proxy::cache::kDirectiveCacheMaxBytes / kKiB + kMarginKiB);
#endif
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
