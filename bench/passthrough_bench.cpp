// The TCP passthrough against a direct loopback connection, and what an idle passed-through
// connection costs.
//   throughput: one client streams 2 GiB to a sink, straight and through the passthrough (one
//               runtime worker), in MB/s;
//   idle:       N connections passed through and left idle; the heap that the process holds for
//               them (the runs' frames, streams and contexts, the reactor's records), per
//               connection. Client and sink sockets are plain descriptors, so they add nothing.
// Run: build/kestro/proxy/passthrough_bench [idle connections, default 2000]

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kestro/core/runtime.hpp"
#include "kestro/proxy/event_sending/event_queuing.hpp"
#include "kestro/proxy/protocols/tcp_passthrough/passthrough.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
namespace pt = kestro::proxy::protocols::tcp_passthrough;

class LoopbackLookup final : public kestro::proxy::DnsForwardLookup {
 public:
  asio::awaitable<kestro::core::Result<tcp::endpoint>> resolve(
      std::string_view host_port) const override {
    const auto port = static_cast<std::uint16_t>(
        std::stoul(std::string(host_port.substr(host_port.rfind(':') + 1))));
    co_return tcp::endpoint(make_address("127.0.0.1"), port);
  }
};

// Events leave at once, as a running dispatch task sends them: a queue that kept them would add
// their texts to each idle connection's heap.
class DiscardingEventQueue final : public kestro::proxy::event_sending::EventQueuing {
 public:
  asio::awaitable<void> queue_events(std::vector<std::string>) override { co_return; }
  asio::awaitable<void> queue_event(std::string) override { co_return; }
};

// A listening descriptor on 127.0.0.1 at a free port.
int listen_fd(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connect_fd(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Passes every connection accepted on `port()` through to `target`.
class Listener {
 public:
  Listener(kestro::core::Runtime& runtime, std::uint16_t target)
      : runtime_(runtime),
        acceptor_(runtime.io_context(), tcp::endpoint(make_address("127.0.0.1"), 0)),
        target_(target) {
    asio::co_spawn(acceptor_.get_executor(), loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      tcp::socket socket(asio::make_strand(runtime_.io_context()));
      boost::system::error_code ec;
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto executor = socket.get_executor();
      const auto peer = socket.remote_endpoint();
      kestro::directive::AgentProxyDirective directive;
      directive.id = "bench";
      pt::PassthroughEnvironment environment;
      environment.event_queue = queue_;
      asio::co_spawn(executor,
                     pt::run_tcp_passthrough(
                         std::move(directive), pt::TunnelTarget{"127.0.0.1", peer, target_},
                         lookup_, kestro::proxy::protocols::shared::ProxyStream(std::move(socket)),
                         connector_, 1, std::move(environment)),
                     asio::detached);
    }
  }

  kestro::core::Runtime& runtime_;
  tcp::acceptor acceptor_;
  std::uint16_t target_;
  std::shared_ptr<const LoopbackLookup> lookup_ = std::make_shared<LoopbackLookup>();
  std::shared_ptr<const kestro::proxy::protocols::shared::ServerWorkloadConnector> connector_ =
      std::make_shared<kestro::proxy::protocols::shared::ServerWorkloadConnector>();
  std::shared_ptr<kestro::proxy::event_sending::EventQueuing> queue_ =
      std::make_shared<DiscardingEventQueue>();
};

double stream_mb_per_s(std::uint16_t sink_port, int sink_listen, std::uint16_t via_port) {
  constexpr std::size_t kTotal = 2ull << 30;
  std::thread sink([sink_listen] {
    const int fd = ::accept(sink_listen, nullptr, nullptr);
    std::vector<char> buffer(1 << 16);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  });
  const int fd = connect_fd(via_port != 0 ? via_port : sink_port);
  std::vector<char> chunk(1 << 16, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < kTotal;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  sink.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(kTotal) / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // One arena, so that the heap figures cover the runtime's worker too.
  mallopt(M_ARENA_MAX, 1);
  const int idle = argc > 1 ? std::atoi(argv[1]) : 2000;
  rlimit limit{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  kestro::core::Runtime runtime(1);

  std::uint16_t sink_port = 0;
  const int sink_listen = listen_fd(sink_port);
  Listener listener(runtime, sink_port);
  const double direct = stream_mb_per_s(sink_port, sink_listen, 0);
  const double through = stream_mb_per_s(sink_port, sink_listen, listener.port());
  std::printf("throughput  direct %.0f MB/s  passthrough %.0f MB/s  ratio %.2f\n", direct, through,
              through / direct);

  // Idle connections: each accepted by the sink and left open on both ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  malloc_trim(0);
  const std::size_t before = mallinfo2().uordblks;
  std::vector<int> fds;
  for (int i = 0; i < idle; ++i) {
    fds.push_back(connect_fd(listener.port()));
    fds.push_back(::accept(sink_listen, nullptr, nullptr));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t after = mallinfo2().uordblks;
  std::printf("idle        %d connections  heap %.0f bytes per connection\n", idle,
              static_cast<double>(after - before) / idle);
  for (const int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}
