#include "kestro/testing/proxy_host/metrics_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <string>

#include "kestro/core/log.hpp"
#include "kestro/testing/proxy_host/listen_address.hpp"
#include "kestro/testing/proxy_host/listener.hpp"

namespace kestro::testing::proxy_host {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kestro_proxy_host::metrics";
// A scrape is a short GET; anything bigger is not one.
constexpr std::uint32_t kRequestHeaderLimit = 8192;

asio::awaitable<void> answer_scrape(tcp::socket socket,
                                    ::kestro::controlplane::ProxyMetrics metrics) {
  boost::beast::flat_buffer buffer;
  beast_http::request_parser<beast_http::empty_body> parser;
  parser.header_limit(kRequestHeaderLimit);
  auto [read_ec, read] =
      co_await beast_http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_ec) {
    KESTRO_DEBUG(kTarget, "a metrics request could not be read: {}", read_ec.message());
    co_return;
  }
  const auto& request = parser.get();
  beast_http::response<beast_http::string_body> response;
  response.version(11);
  response.keep_alive(false);
  if (request.target() != "/metrics") {
    response.result(beast_http::status::not_found);
  } else if (request.method() != beast_http::verb::get) {
    response.result(beast_http::status::method_not_allowed);
    response.set(beast_http::field::allow, "GET");
  } else {
    response.result(beast_http::status::ok);
    response.set(beast_http::field::content_type, kMetricsContentType);
    response.body() = ::kestro::controlplane::write_prometheus_text(metrics);
  }
  response.prepare_payload();
  auto [write_ec, written] =
      co_await beast_http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
  if (write_ec) {
    KESTRO_DEBUG(kTarget, "a metrics answer could not be written: {}", write_ec.message());
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_scrapes(tcp::acceptor& acceptor,
                                     ::kestro::controlplane::ProxyMetrics metrics) {
  while (acceptor.is_open()) {
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open()) break;
    if (ec) {
      KESTRO_WARN(kTarget, "accepting a metrics connection failed: {}", ec.message());
      continue;
    }
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, answer_scrape(std::move(socket), metrics), asio::detached);
  }
}

}  // namespace

core::Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::bind(
    asio::io_context& io, const tcp::endpoint& endpoint,
    ::kestro::controlplane::ProxyMetrics metrics) {
  auto acceptor = open_acceptor(io, endpoint, "serve metrics on");
  if (!acceptor) return core::unexpected(std::move(acceptor).error());
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    return core::fail("cannot serve metrics on " + listen_address_text(endpoint) + ": " +
                      ec.message());
  }
  return std::unique_ptr<MetricsEndpoint>(
      new MetricsEndpoint(std::move(*acceptor), local, std::move(metrics)));
}

MetricsEndpoint::~MetricsEndpoint() { stop(); }

void MetricsEndpoint::start() {
  loop_ = asio::co_spawn(acceptor_.get_executor(), accept_scrapes(acceptor_, metrics_),
                         asio::use_future);
}

void MetricsEndpoint::stop() {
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
