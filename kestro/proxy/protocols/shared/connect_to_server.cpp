#include "kestro/proxy/protocols/shared/connect_to_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "kestro/net/name_resolution.hpp"
#include "kestro/proxy/protocols/shared/socket_text.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ip = asio::ip;
using tcp = ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kTimeoutText = "connection timeout";

// now + secs, or none when that is past what the steady clock can hold.
std::optional<SteadyTime> deadline_after(std::uint64_t secs) {
  const SteadyTime now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(SteadyTime::max() - now);
  if (secs > static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(secs);
}

// Resolves "host:port", giving up at `deadline`.
asio::awaitable<core::Result<std::vector<tcp::endpoint>>> resolve_until(
    std::string_view address, const std::optional<SteadyTime>& deadline) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) co_return core::fail("invalid socket address");
  const std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));

  // The deadline ends the lookup too.
  auto [ec, results] = co_await net::resolve_name(host, port, {}, deadline);
  if (ec == asio::error::timed_out && deadline && std::chrono::steady_clock::now() >= *deadline) {
    co_return core::fail(std::string(kTimeoutText));
  }
  if (ec) co_return core::fail(ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// A TCP socket whose descriptor this process made itself with socket(2), non-blocking from the
// start. Asio is told so through the state it keeps per socket, which only a derived class
// reaches: otherwise it would set the mode again with an ioctl before its first operation, and
// take the descriptor for a possible duplicate (it is not one) that needs its own epoll_ctl on
// close.
class OwnDescriptorSocket final : public WorkerSocket {
 public:
  explicit OwnDescriptorSocket(const WorkerExecutor& executor) : WorkerSocket(executor) {}

  // Takes `fd` over, or closes it and fails.
  error_code adopt(const tcp& protocol, int fd) {
    error_code ec;
    assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return ec;
    }
    namespace socket_ops = asio::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<socket_ops::state_type>((state | socket_ops::internal_non_blocking) &
                                                ~socket_ops::possible_dup);
    return ec;
  }
};

error_code last_system_error() { return error_code(errno, asio::error::get_system_category()); }

// connect_first_of's steps: one address after the other, in the caller's socket, each connect
// in progress ended by the caller's deadline closing the socket.
struct ConnectFirstOf {
  std::span<const tcp::endpoint> endpoints;
  ConnectionDeadline* deadline;
  WorkerSocket* socket;
  tcp::endpoint* connected_to;
  std::size_t next = 0;
  error_code last{};
  bool connecting = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}) {
    if (connecting) {
      connecting = false;
      // A connect that succeeded as the limit was reached has its socket closed all the same.
      if (!ec && deadline->expired()) ec = beast::error::timeout;
      deadline->settle(ec);
      if (!ec) {
        *connected_to = endpoints[next - 1];
        return done(self, error_code{});
      }
      error_code ignored;
      socket->close(ignored);
      // The limit was reached, or the caller was cancelled: no further address is tried.
      if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
        return done(self, ec);
      }
      last = ec;
    }
    if (endpoints.empty()) return done(self, asio::error::not_found);
    while (next < endpoints.size()) {
      const tcp::endpoint& endpoint = endpoints[next++];
      if (deadline->expired() || std::chrono::steady_clock::now() >= deadline->expiry()) {
        return done(self, beast::error::timeout);
      }
      const int fd = ::socket(endpoint.protocol().family(),
                              SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) {
        last = last_system_error();
        continue;
      }
      OwnDescriptorSocket adopted(socket->get_executor());
      if (const auto adopt_ec = adopted.adopt(endpoint.protocol(), fd)) {
        last = adopt_ec;
        continue;
      }
      if (self.cancelled() != asio::cancellation_type::none) {
        // The caller's await throws, as one of its own awaits would have.
        deadline->unwatch();
        return self.complete(error_code(asio::error::operation_aborted),
                             error_code(asio::error::operation_aborted));
      }
      // The socket's connect issues the connect(2) itself, on the socket as it is (its state says
      // non-blocking already), and waits for writability and SO_ERROR when it is in progress.
      *socket = std::move(adopted);
      deadline->watch(*socket);
      connecting = true;
      socket->async_connect(endpoint, std::move(self));
      return;
    }
    done(self, last);
  }

 private:
  template <class Self>
  void done(Self& self, error_code result) {
    deadline->unwatch();
    self.complete(error_code{}, result);
  }
};

}  // namespace

namespace detail {

void start_connect_first_of(std::span<const tcp::endpoint> endpoints, ConnectionDeadline& deadline,
                            WorkerSocket& socket, tcp::endpoint& connected_to,
                            CallerExecutor executor, ConnectFirstOfHandler handler) {
  // The type-erased handler's own executor type cannot be posted to; the caller's can.
  ConnectFirstOf steps{endpoints, &deadline, &socket, &connected_to};
  if (!executor) {
    auto bound = asio::bind_executor(socket.get_executor(), std::move(handler));
    asio::async_compose<decltype(bound), void(error_code, error_code)>(std::move(steps), bound);
  } else {
    auto bound = asio::bind_executor(std::move(*executor), std::move(handler));
    asio::async_compose<decltype(bound), void(error_code, error_code)>(std::move(steps), bound);
  }
}

}  // namespace detail

asio::awaitable<core::Result<WorkerSocket>> connect_with_timeout(std::string address,
                                                                 std::uint64_t secs) {
  const auto deadline = deadline_after(secs);
  std::vector<tcp::endpoint> endpoints;
  if (const auto literal = parse_socket_endpoint(address)) {
    endpoints.push_back(*literal);
  } else {
    auto resolved = co_await resolve_until(address, deadline);
    if (!resolved) co_return core::unexpected(std::move(resolved).error());
    endpoints = *std::move(resolved);
  }

  const auto executor = worker_executor(co_await asio::this_coro::executor);
  ConnectionDeadline limit(executor);
  if (deadline) limit.expires_at(*deadline);
  WorkerSocket socket(executor);
  tcp::endpoint connected_to;
  const error_code ec = co_await connect_first_of(endpoints, limit, socket, connected_to);
  if (ec) {
    if (ec == beast::error::timeout) co_return core::fail(std::string(kTimeoutText));
    co_return core::fail(ec.message());
  }
  co_return std::move(socket);
}

}  // namespace kestro::proxy::protocols::shared
