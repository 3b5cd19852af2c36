#include "kestro/testing/proxy_host/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/core/log.hpp"
#include "kestro/proxy/metrics/proxy_metrics.hpp"
#include "kestro/testing/proxy_host/listen_address.hpp"

namespace kestro::testing::proxy_host {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Listener::Connections {
  // One set per worker, in the order of the acceptors, each touched on its worker only: a
  // connection joins and leaves its worker's set without a lock or a record of its own here.
  std::vector<std::shared_ptr<proxy::protocols::http::ServedConnections>> per_worker;
};

namespace {

constexpr std::string_view kTarget = "kestro_proxy_host::listener";
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// One client connection on the open-connections series of its listener port, from accept to
// close.
class OpenConnection {
 public:
  explicit OpenConnection(std::uint16_t port) : port_(port) {
    proxy::metrics::increment_proxy_port_gauge(::kestro::controlplane::ProxyMetrics::shared(),
                                               port_);
  }
  ~OpenConnection() {
    proxy::metrics::decrement_proxy_port_gauge(::kestro::controlplane::ProxyMetrics::shared(),
                                               port_);
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::uint16_t port_;
};

asio::awaitable<void> accept_loop(
    asio::io_context& worker, tcp::acceptor& acceptor,
    const proxy::protocols::http::ConnectionServices& services, tcp::endpoint local,
    std::shared_ptr<proxy::protocols::http::ServedConnections> connections) {
  const std::string where = listen_address_text(local);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (acceptor.is_open()) {
    // On the worker itself, not a strand of it: the worker's one thread is all the ordering a
    // connection needs.
    proxy::protocols::shared::WorkerSocket socket(worker);
    tcp::endpoint peer;
    auto [ec] = co_await acceptor.async_accept(socket, peer, kAsTuple);
    if (!acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors or memory, or the connection died in the queue: the listener stays,
      // and tries again once something may have been released.
      KESTRO_ERROR(kTarget, "accepting a connection on {} failed: {}; retrying", where,
                   ec.message());
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    boost::system::error_code option_ec;
    // Requests and answers are small writes; the engine flushes whole messages itself.
    socket.set_option(tcp::no_delay(true), option_ec);
    if (option_ec) {
      KESTRO_DEBUG(kTarget, "TCP_NODELAY not set on a connection: {}", option_ec.message());
    }
    proxy::protocols::shared::ProxyStream stream(std::move(socket));
    // Counted on the open-connections series of the listener port until the connection closes,
    // also when it has become a tunnel that outlives the serving task.
    stream.hold_with_connection(std::make_shared<const OpenConnection>(local.port()));
    // Between its requests the connection is a record in its worker's set and a wait on its
    // socket.
    proxy::protocols::http::start_http_connection(connections, services, std::move(stream), peer,
                                                  local.port());
  }
}

}  // namespace

core::Result<tcp::acceptor> open_acceptor(asio::io_context& io, const tcp::endpoint& endpoint,
                                          std::string_view doing, bool share_port) {
  tcp::acceptor acceptor(asio::make_strand(io));
  boost::system::error_code ec;
  const auto step = [&](std::string_view what) -> core::Result<void> {
    if (!ec) return {};
    return core::fail("cannot " + std::string(doing) + " " + listen_address_text(endpoint) + ": " +
                      std::string(what) + ": " + ec.message());
  };
  acceptor.open(endpoint.protocol(), ec);
  KESTRO_RETURN_IF_ERROR(step("open"));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  KESTRO_RETURN_IF_ERROR(step("address reuse"));
  if (share_port) {
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    KESTRO_RETURN_IF_ERROR(step("port reuse"));
  }
  acceptor.bind(endpoint, ec);
  KESTRO_RETURN_IF_ERROR(step("bind"));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  KESTRO_RETURN_IF_ERROR(step("listen"));
  return acceptor;
}

core::Result<std::unique_ptr<Listener>> Listener::bind(
    const std::vector<asio::io_context*>& workers, const tcp::endpoint& endpoint) {
  const bool share_port = workers.size() > 1;
  std::vector<tcp::acceptor> acceptors;
  tcp::endpoint local;
  for (auto* worker : workers) {
    // Port 0 asks for one port for all of them: the one the first socket got.
    auto acceptor =
        open_acceptor(*worker, acceptors.empty() ? endpoint : local, "listen on", share_port);
    if (!acceptor) return core::unexpected(std::move(acceptor).error());
    if (acceptors.empty()) {
      boost::system::error_code ec;
      local = acceptor->local_endpoint(ec);
      if (ec) {
        return core::fail("cannot listen on " + listen_address_text(endpoint) + ": " +
                          ec.message());
      }
    }
    acceptors.push_back(std::move(*acceptor));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(acceptors), local));
}

Listener::Listener(std::vector<tcp::acceptor> acceptors, tcp::endpoint local)
    : acceptors_(std::move(acceptors)),
      local_(local),
      connections_(std::make_shared<Connections>()) {}

Listener::~Listener() { stop(); }

void Listener::start(const proxy::protocols::http::ConnectionServices& services) {
  for (auto& acceptor : acceptors_) {
    auto& worker = static_cast<asio::io_context&>(acceptor.get_executor().context());
    auto& connections = connections_->per_worker.emplace_back(
        std::make_shared<proxy::protocols::http::ServedConnections>(worker.get_executor()));
    loops_.push_back(asio::co_spawn(acceptor.get_executor(),
                                    accept_loop(worker, acceptor, services, local_, connections),
                                    asio::use_future));
  }
}

void Listener::stop() {
  // Each closed on its own loop's strand: an acceptor is never touched from two threads at once.
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    asio::post(acceptors_[i].get_executor(), [&acceptor = acceptors_[i]] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
  }
  for (auto& loop : loops_) loop.wait();
  loops_.clear();
}

bool Listener::close_connections(std::chrono::milliseconds patience) {
  // Outlives a wait that gives up: the workers report to it whenever their sets empty.
  struct Waiting {
    std::mutex mutex;
    std::condition_variable none_left;
    std::size_t workers_left = 0;
  };
  auto waiting = std::make_shared<Waiting>();
  waiting->workers_left = connections_->per_worker.size();
  for (const auto& connections : connections_->per_worker) {
    asio::post(connections->executor(), [connections, waiting] {
      connections->close_all();
      connections->when_empty([waiting] {
        std::lock_guard lock(waiting->mutex);
        if (--waiting->workers_left == 0) waiting->none_left.notify_all();
      });
    });
  }
  std::unique_lock lock(waiting->mutex);
  return waiting->none_left.wait_for(lock, patience, [&] { return waiting->workers_left == 0; });
}

}  // namespace kestro::testing::proxy_host
