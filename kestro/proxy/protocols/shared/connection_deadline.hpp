#pragma once
// One time limit over a server-workload connection's operations, kept with one timer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "kestro/proxy/protocols/shared/stream.hpp"

namespace kestro::proxy::protocols::shared {

// The limit of whatever a connection is doing now (connecting, a read, a write). Setting it is a
// store: the timer, armed once, looks at the limit only when it fires, and is armed anew only when
// the limit moved earlier than it, or later and the timer found it not yet reached. A limit
// that is reached closes what it watches, which ends the operations on it; they then report
// boost::beast::error::timeout through settle(). Used by one task at a time, on the executor it
// was made with. A default-made one has no timer and never expires.
class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionDeadline() = default;
  explicit ConnectionDeadline(const boost::asio::any_io_executor& executor);
  ConnectionDeadline(ConnectionDeadline&& other) noexcept = default;
  ConnectionDeadline& operator=(ConnectionDeadline&& other) noexcept;
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
  ~ConnectionDeadline();

  // Whether it has a timer (a default-made one has none).
  bool active() const { return core_ != nullptr; }

  // What a reached limit closes: the socket being connected, then the connection's stream. The
  // object must outlive the watch, or be replaced by another before it goes.
  void watch(boost::asio::ip::tcp::socket& socket);
  void watch(ProxyStream& stream);
  // A reached limit closes nothing.
  void unwatch();

  void expires_at(Clock::time_point at);
  void expires_after(Clock::duration limit);
  // No limit until the next one is set.
  void expires_never();
  Clock::time_point expiry() const;

  // Whether a limit was reached (and what it watched closed).
  bool expired() const;
  // An operation that failed because the limit was reached failed of the time-out.
  void settle(boost::system::error_code& ec) const;

 private:
  struct Core;
  struct Fired;
  static void arm(const std::shared_ptr<Core>& core, Clock::time_point at);
  std::shared_ptr<Core> core_;
};

}  // namespace kestro::proxy::protocols::shared
