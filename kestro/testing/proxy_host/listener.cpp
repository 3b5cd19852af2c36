#include "kestro/testing/proxy_host/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/core/log.hpp"
#include "kestro/proxy/metrics/proxy_metrics.hpp"
#include "kestro/testing/proxy_host/listen_address.hpp"

namespace kestro::testing::proxy_host {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Listener::Connections {
  struct Live {
    explicit Live(asio::any_io_executor strand) : strand(std::move(strand)) {}
    asio::any_io_executor strand;
    // Emitted and `done` set on `strand` only: a finished task's signal must not be emitted.
    asio::cancellation_signal end;
    bool done = false;
    std::list<std::shared_ptr<Live>>::iterator entry;
  };
  std::mutex mutex;
  std::condition_variable none_left;
  std::list<std::shared_ptr<Live>> live;
};

namespace {

constexpr std::string_view kTarget = "kestro_proxy_host::listener";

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

void log_escaped_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    KESTRO_ERROR(kTarget, "serving a connection failed: {}", e.what());
  } catch (...) {
    KESTRO_ERROR(kTarget, "serving a connection failed");
  }
}

asio::awaitable<void> accept_loop(asio::io_context& io, tcp::acceptor& acceptor,
                                  const proxy::protocols::http::ConnectionServices& services,
                                  tcp::endpoint local,
                                  std::shared_ptr<Listener::Connections> connections) {
  const std::string where = listen_address_text(local);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (acceptor.is_open()) {
    tcp::socket socket(asio::make_strand(io));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors or memory, or the connection died in the queue: the listener stays,
      // and tries again once something may have been released.
      KESTRO_ERROR(kTarget, "accepting a connection on {} failed: {}; retrying", where,
                   ec.message());
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code option_ec;
    // Requests and answers are small writes; the engine flushes whole messages itself.
    socket.set_option(tcp::no_delay(true), option_ec);
    if (option_ec) {
      KESTRO_DEBUG(kTarget, "TCP_NODELAY not set on a connection: {}", option_ec.message());
    }
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      KESTRO_DEBUG(kTarget, "a connection closed before it was served: {}", peer_ec.message());
      continue;
    }
    const auto strand = socket.get_executor();
    proxy::protocols::shared::ProxyStream stream(std::move(socket));
    // Counted on the open-connections series of the listener port until the connection closes,
    // also when it has become a tunnel that outlives the serving task.
    stream.hold_with_connection(std::make_shared<const OpenConnection>(local.port()));
    auto live = std::make_shared<Listener::Connections::Live>(strand);
    {
      std::lock_guard lock(connections->mutex);
      live->entry = connections->live.insert(connections->live.end(), live);
    }
    asio::co_spawn(strand,
                   proxy::protocols::http::serve_http_connection(services, std::move(stream), peer,
                                                                 local.port()),
                   asio::bind_cancellation_slot(live->end.slot(),
                                                [connections, live](std::exception_ptr failure) {
                                                  log_escaped_failure(failure);
                                                  live->done = true;
                                                  // The signal that the task was spawned with goes
                                                  // only once the spawn has let go of it, after
                                                  // this handler.
                                                  asio::post(live->strand, [connections, live] {
                                                    std::lock_guard lock(connections->mutex);
                                                    connections->live.erase(live->entry);
                                                    if (connections->live.empty())
                                                      connections->none_left.notify_all();
                                                  });
                                                }));
  }
}

}  // namespace

core::Result<tcp::acceptor> open_acceptor(asio::io_context& io, const tcp::endpoint& endpoint,
                                          std::string_view doing) {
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
  acceptor.bind(endpoint, ec);
  KESTRO_RETURN_IF_ERROR(step("bind"));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  KESTRO_RETURN_IF_ERROR(step("listen"));
  return acceptor;
}

core::Result<std::unique_ptr<Listener>> Listener::bind(asio::io_context& io,
                                                       const tcp::endpoint& endpoint) {
  auto acceptor = open_acceptor(io, endpoint, "listen on");
  if (!acceptor) return core::unexpected(std::move(acceptor).error());
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec)
    return core::fail("cannot listen on " + listen_address_text(endpoint) + ": " + ec.message());
  return std::unique_ptr<Listener>(new Listener(io, std::move(*acceptor), local));
}

Listener::Listener(asio::io_context& io, tcp::acceptor acceptor, tcp::endpoint local)
    : io_(io),
      acceptor_(std::move(acceptor)),
      local_(local),
      connections_(std::make_shared<Connections>()) {}

Listener::~Listener() { stop(); }

void Listener::start(const proxy::protocols::http::ConnectionServices& services) {
  loop_ =
      asio::co_spawn(acceptor_.get_executor(),
                     accept_loop(io_, acceptor_, services, local_, connections_), asio::use_future);
}

void Listener::stop() {
  if (!loop_.valid()) return;
  // Closed on the loop's strand: the acceptor is never touched from two threads at once.
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  loop_.wait();
  loop_ = {};
}

bool Listener::close_connections(std::chrono::milliseconds patience) {
  std::unique_lock lock(connections_->mutex);
  for (const auto& live : connections_->live) {
    asio::post(live->strand, [live] {
      if (!live->done) live->end.emit(asio::cancellation_type::terminal);
    });
  }
  return connections_->none_left.wait_for(lock, patience,
                                          [this] { return connections_->live.empty(); });
}

}  // namespace kestro::testing::proxy_host
