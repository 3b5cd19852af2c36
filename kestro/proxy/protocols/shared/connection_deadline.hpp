#pragma once
// One time limit over a server-workload connection's operations, kept on its worker's timer wheel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/protocols/shared/worker_executor.hpp"

namespace kestro::proxy::protocols::shared {

namespace detail {
class DeadlineWheel;
}  // namespace detail

// The limit of whatever a connection is doing now (connecting, a read, a write). The limits of a
// worker's connections share one timer: each limit is a link on its worker's wheel of time slots,
// so that setting, moving or lifting one is a few stores, and the timer wakes only for a slot
// that holds a limit. A limit is reached at most one slot (kDeadlineResolution) after its time,
// never before it. A limit that is reached closes what it watches, which ends the operations on
// it; they then report boost::beast::error::timeout through settle(). Used by one task at a
// time; it and what it watches must go before its executor's io_context. A default-made one has
// no wheel and never expires.
class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionDeadline() = default;
  // On the wheel of `executor`'s io_context.
  explicit ConnectionDeadline(const WorkerExecutor& executor);
  // The same for a caller on another executor of that io_context (a strand of it).
  explicit ConnectionDeadline(const boost::asio::any_io_executor& executor);
  ConnectionDeadline(ConnectionDeadline&& other) noexcept;
  ConnectionDeadline& operator=(ConnectionDeadline&& other) noexcept;
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
  ~ConnectionDeadline();

  // Whether it is on a wheel (a default-made one is not).
  bool active() const { return wheel_ != nullptr; }

  // What a reached limit closes: the socket being connected, then the connection's stream. The
  // object must outlive the watch, or be replaced by another before it goes.
  void watch(WorkerSocket& socket);
  void watch(ProxyStream& stream);
  // A reached limit closes nothing.
  void unwatch();

  void expires_at(Clock::time_point at);
  void expires_after(Clock::duration limit);
  // No limit until the next one is set.
  void expires_never();
  Clock::time_point expiry() const { return due_; }

  // Whether a limit was reached (and what it watched closed).
  bool expired() const { return expired_; }
  // An operation that failed because the limit was reached failed of the time-out.
  void settle(boost::system::error_code& ec) const;

 private:
  friend class detail::DeadlineWheel;

  detail::DeadlineWheel* wheel_ = nullptr;
  // The link in its slot while a limit is set.
  ConnectionDeadline* prev_ = nullptr;
  ConnectionDeadline* next_ = nullptr;
  bool linked_ = false;
  std::uint32_t slot_ = 0;
  bool expired_ = false;
  Clock::time_point due_ = Clock::time_point::max();
  void (*close_)(void*) = nullptr;
  void* target_ = nullptr;
};

// How late after its time a limit may be reached: the width of a slot of the wheel.
inline constexpr std::chrono::milliseconds kDeadlineResolution{10};
// The slots of a wheel: a limit one turn of them later shares the slot of an earlier one.
inline constexpr std::size_t kDeadlineSlots = 512;

}  // namespace kestro::proxy::protocols::shared
