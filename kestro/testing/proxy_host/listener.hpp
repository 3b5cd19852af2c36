#pragma once

// One listening address of the proxy host: a listening socket per worker, all bound to the same
// address (port reuse), so that the system spreads the connections over the workers. Each socket's
// accept loop runs on its worker, and every connection it accepts is served there as a task of its
// own, from accept to close: a connection never waits on a lock or a thread of another.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/serving.hpp"

namespace kestro::testing::proxy_host {

// How long the loop waits after a failed accept (out of descriptors, say) before the next one.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Opens, binds (address reuse on; port reuse too with `share_port`) and listens at `endpoint` on
// `io`. Fails with
// "cannot <doing> <address>: <step>: <the system's reason>".
core::Result<boost::asio::ip::tcp::acceptor> open_acceptor(
    boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
    std::string_view doing, bool share_port = false);

class Listener {
 public:
  // Opens, binds (address reuse on) and listens at `endpoint`, once per worker in `workers` (port
  // reuse on when there are several; port 0: the port the first socket got). Fails with the
  // system's reason.
  static core::Result<std::unique_ptr<Listener>> bind(
      const std::vector<boost::asio::io_context*>& workers,
      const boost::asio::ip::tcp::endpoint& endpoint);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, with the port the system chose for port 0.
  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Starts accepting; each connection is served (start_http_connection) with this listener's port
  // as the proxy port. `services` must outlive every connection. Called once.
  void start(const proxy::protocols::http::ConnectionServices& services);

  // Stops accepting and waits until the loop has ended; connections being served go on.
  void stop();

  // Ends every connection being served (each is cancelled on its own worker), and stops every
  // tunnel one became, and waits up to `patience` for them to be gone; true when they all are.
  // For a stop that must not let a request finish, or a tunnel end, and queue its events, after
  // the last events were sent.
  bool close_connections(std::chrono::milliseconds patience);

  // The connections one listener serves, a set per worker.
  struct Connections;

 private:
  Listener(std::vector<boost::asio::ip::tcp::acceptor> acceptors,
           boost::asio::ip::tcp::endpoint local);

  // One per worker, each used only on its worker's thread once started.
  std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
  boost::asio::ip::tcp::endpoint local_;
  std::vector<std::future<void>> loops_;
  std::shared_ptr<Connections> connections_;
};

}  // namespace kestro::testing::proxy_host
