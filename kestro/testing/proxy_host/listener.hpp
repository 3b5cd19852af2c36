#pragma once

// One listening socket of the proxy host and its accept loop. Every accepted connection is served
// by the engine as a task of its own, on a strand of its own, so connections never wait on one
// another; the loop itself runs on the listener's strand.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/serving.hpp"

namespace kestro::testing::proxy_host {

// How long the loop waits after a failed accept (out of descriptors, say) before the next one.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Opens, binds (address reuse on) and listens at `endpoint` on a strand of `io`. Fails with
// "cannot <doing> <address>: <step>: <the system's reason>".
core::Result<boost::asio::ip::tcp::acceptor> open_acceptor(
    boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
    std::string_view doing);

class Listener {
 public:
  // Opens, binds (address reuse on) and listens at `endpoint`. Fails with the system's reason.
  static core::Result<std::unique_ptr<Listener>> bind(
      boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, with the port the system chose for port 0.
  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Starts accepting; each connection goes to serve_http_connection with this listener's port as
  // the proxy port. `services` must outlive every connection. Called once.
  void start(const proxy::protocols::http::ConnectionServices& services);

  // Stops accepting and waits until the loop has ended; connections being served go on.
  void stop();

  // Ends every connection being served (each is cancelled on its own strand) and waits up to
  // `patience` for them to be gone; true when they all are. For a stop that must not let a
  // request finish, and queue its events, after the last events were sent.
  bool close_connections(std::chrono::milliseconds patience);

  // The connections one listener serves, each with the signal that ends it.
  struct Connections;

 private:
  Listener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
           boost::asio::ip::tcp::endpoint local);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  std::future<void> loop_;
  std::shared_ptr<Connections> connections_;
};

}  // namespace kestro::testing::proxy_host
