#include "kestro/proxy/protocols/shared/connection_deadline.hpp"

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <utility>

namespace kestro::proxy::protocols::shared {

namespace asio = boost::asio;

// The timer and what it watches. It lives on the heap, apart from its owner, and is shared with
// the timer's pending waits: a wait that already fired may still be queued when the owner goes,
// and the owner may go on another thread than the one the wait completes on.
struct ConnectionDeadline::Core {
  explicit Core(const asio::any_io_executor& executor) : timer(executor) {}

  asio::steady_timer timer;
  // The limit in force, and what the timer is set to (max: not set).
  Clock::time_point due = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();
  // Waits of the timer that have not ended yet.
  int waits = 0;
  // The owner has gone: a wait that ends now does nothing more.
  std::atomic<bool> orphaned{false};
  bool expired = false;
  void (*close)(void*) = nullptr;
  void* target = nullptr;
};

// A wait's handler.
struct ConnectionDeadline::Fired {
  std::shared_ptr<Core> core;

  void operator()(const boost::system::error_code& ec) {
    const auto c = std::move(core);
    --c->waits;
    if (c->orphaned.load(std::memory_order_acquire)) return;
    // Replaced by a wait for an earlier limit.
    if (ec == asio::error::operation_aborted) return;
    // A later wait is pending: it is the one that looks at the limit.
    if (c->waits > 0) return;
    c->armed = Clock::time_point::max();
    if (c->due == Clock::time_point::max()) return;
    if (Clock::now() < c->due) {
      // The limit moved on since the timer was set.
      arm(c, c->due);
      return;
    }
    c->expired = true;
    if (c->close != nullptr) c->close(c->target);
  }
};

ConnectionDeadline::ConnectionDeadline(const asio::any_io_executor& executor)
    : core_(std::make_shared<Core>(executor)) {}

ConnectionDeadline& ConnectionDeadline::operator=(ConnectionDeadline&& other) noexcept {
  if (this != &other) {
    ConnectionDeadline gone(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

ConnectionDeadline::~ConnectionDeadline() {
  if (!core_) return;
  core_->orphaned.store(true, std::memory_order_release);
  // Waits still pending end now, and do nothing; the core goes with the last of them.
  core_->timer.cancel();
}

void ConnectionDeadline::arm(const std::shared_ptr<Core>& core, Clock::time_point at) {
  core->armed = at;
  // Setting the expiry ends a pending wait (its handler sees operation_aborted).
  core->timer.expires_at(at);
  ++core->waits;
  core->timer.async_wait(Fired{core});
}

void ConnectionDeadline::watch(asio::ip::tcp::socket& socket) {
  if (core_ == nullptr) return;
  core_->target = &socket;
  core_->close = [](void* target) {
    boost::system::error_code ignored;
    static_cast<asio::ip::tcp::socket*>(target)->close(ignored);
  };
}

void ConnectionDeadline::watch(ProxyStream& stream) {
  if (core_ == nullptr) return;
  core_->target = &stream;
  core_->close = [](void* target) { static_cast<ProxyStream*>(target)->close(); };
}

void ConnectionDeadline::unwatch() {
  if (core_ == nullptr) return;
  core_->target = nullptr;
  core_->close = nullptr;
}

void ConnectionDeadline::expires_at(Clock::time_point at) {
  if (core_ == nullptr || core_->expired) return;
  core_->due = at;
  if (at < core_->armed) arm(core_, at);
}

void ConnectionDeadline::expires_after(Clock::duration limit) {
  if (core_ == nullptr) return;
  const auto now = Clock::now();
  // A limit past what the clock can hold is none.
  expires_at(limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit);
}

void ConnectionDeadline::expires_never() {
  if (core_ != nullptr) core_->due = Clock::time_point::max();
}

ConnectionDeadline::Clock::time_point ConnectionDeadline::expiry() const {
  return core_ == nullptr ? Clock::time_point::max() : core_->due;
}

bool ConnectionDeadline::expired() const { return core_ != nullptr && core_->expired; }

void ConnectionDeadline::settle(boost::system::error_code& ec) const {
  if (ec && expired()) ec = boost::beast::error::timeout;
}

}  // namespace kestro::proxy::protocols::shared
