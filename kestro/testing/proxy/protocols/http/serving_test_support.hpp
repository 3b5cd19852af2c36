#pragma once
// Test support: one loopback client connection served by the engine on the test runtime, and a
// request text. Header-only, so that nothing of it reaches the engine's library.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "kestro/core/clock.hpp"
#include "kestro/proxy/protocols/http/request_service.hpp"
#include "kestro/proxy/protocols/http/serving.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http::testing_support {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
namespace testing = kestro::testing;

// Accepts one client connection and serves it on the test runtime; `done` is ready when the
// serving has ended.
class ServedConnection {
 public:
  explicit ServedConnection(std::shared_ptr<core::Clock> clock = core::system_clock(),
                            ConnectionServices services = {})
      : services_(std::move(services)) {
    auto& io = testing::test_runtime().io_context();
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    ConnectionValues values;
    values.services = &services_;
    values.client_socket_addr = accepted.remote_endpoint();
    values.proxy_port = acceptor.local_endpoint().port();
    values.connection_id = "connection-1";
    done_ = asio::co_spawn(asio::make_strand(io),
                           serve_connection_with_upgrades(shared::ProxyStream(std::move(accepted)),
                                                          std::move(values), std::move(clock)),
                           asio::use_future);
  }

  tcp::socket& client() { return client_; }

  void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

  beast_http::response<beast_http::string_body> read_response() {
    beast_http::response<beast_http::string_body> response;
    beast_http::read(client_, buffer_, response);
    return response;
  }

  // The next answer's head as it came, up to and including its empty line: for an answer whose
  // framing a parser cannot know without the request (the answer to CONNECT has no body), and to
  // see the bytes themselves.
  std::string read_head() {
    while (true) {
      const auto data = buffer_.cdata();
      const std::string_view ahead(static_cast<const char*>(data.data()), data.size());
      if (const auto end = ahead.find("\r\n\r\n"); end != std::string_view::npos) {
        std::string head(ahead.substr(0, end + 4));
        buffer_.consume(head.size());
        return head;
      }
      buffer_.commit(client_.read_some(buffer_.prepare(4096)));
    }
  }

  // True when the engine closed the connection (the client reads the end of the stream).
  bool closed_by_engine() {
    char byte;
    boost::system::error_code ec;
    client_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  void wait_done() { done_.get(); }

 private:
  ConnectionServices services_;
  tcp::socket client_{testing::test_runtime().io_context()};
  boost::beast::flat_buffer buffer_;
  std::future<void> done_;
};

// Waits for something the engine does on its own threads; a guard against hanging, not a measure
// of speed.
inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Serves `request` as the next request of the connection of `values`, whose earlier requests left
// `state`, driving it from the caller's coroutine as the serving of a connection does; the
// response for the client workload.
inline asio::awaitable<HttpResponse> serve_request(HttpRequest request,
                                                   const ConnectionValues& values,
                                                   core::Clock& clock,
                                                   ConnectionRequestState& state) {
  LastActivity last_activity;
  ServedRequest served(std::move(request), values, last_activity, clock, state);
  for (auto work = served.next(); work.valid(); work = served.next()) co_await std::move(work);
  co_return served.take_response();
}

inline std::string get(std::string_view target, std::string_view host,
                       std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target, host, extra);
}

}  // namespace kestro::proxy::protocols::http::testing_support
