#include "kestro/testing/proxy_host/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/core/log.hpp"
#include "kestro/proxy/metrics/proxy_metrics.hpp"
#include "kestro/testing/proxy_host/listen_address.hpp"

namespace kestro::testing::proxy_host {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kestro_proxy_host::listener";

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
                                  tcp::endpoint local) {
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
    // Counted on the open-connections series of the listener port while it is served (in the
    // completion, not a wrapping coroutine: an idle connection keeps one frame less).
    proxy::metrics::increment_proxy_port_gauge(::kestro::controlplane::ProxyMetrics::shared(),
                                               local.port());
    asio::co_spawn(
        strand,
        proxy::protocols::http::serve_http_connection(
            services, proxy::protocols::shared::ProxyStream(std::move(socket)), peer, local.port()),
        [port = local.port()](std::exception_ptr failure) {
          proxy::metrics::decrement_proxy_port_gauge(::kestro::controlplane::ProxyMetrics::shared(),
                                                     port);
          log_escaped_failure(failure);
        });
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

Listener::~Listener() { stop(); }

void Listener::start(const proxy::protocols::http::ConnectionServices& services) {
  loop_ = asio::co_spawn(acceptor_.get_executor(), accept_loop(io_, acceptor_, services, local_),
                         asio::use_future);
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

}  // namespace kestro::testing::proxy_host
