#pragma once

// The proxy host's metrics endpoint: GET /metrics answers with the process's proxy metric
// families in the Prometheus text format; anything else gets 404 (405 for another method on
// /metrics). One request per connection, answered and closed, so a scraper never holds state here.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <memory>

#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/core/result.hpp"

namespace kestro::testing::proxy_host {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

class MetricsEndpoint {
 public:
  // Opens, binds and listens at `endpoint`; fails with the system's reason.
  static core::Result<std::unique_ptr<MetricsEndpoint>> bind(
      boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
      ::kestro::controlplane::ProxyMetrics metrics);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Starts answering. Called once.
  void start();
  // Stops accepting and waits for the accept loop; a scrape being answered finishes on its own.
  void stop();

 private:
  MetricsEndpoint(boost::asio::ip::tcp::acceptor acceptor, boost::asio::ip::tcp::endpoint local,
                  ::kestro::controlplane::ProxyMetrics metrics)
      : acceptor_(std::move(acceptor)), local_(local), metrics_(std::move(metrics)) {}

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  ::kestro::controlplane::ProxyMetrics metrics_;
  std::future<void> loop_;
};

}  // namespace kestro::testing::proxy_host
