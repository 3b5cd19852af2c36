#include "kestro/proxy/protocols/shared/connection_deadline.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <utility>

namespace kestro::proxy::protocols::shared {

namespace asio = boost::asio;

// The timer and what it watches. It lives on the heap, apart from its owner, because a wait that
// already fired may still be queued when the owner goes: the last wait to end frees it then.
struct ConnectionDeadline::Core {
  explicit Core(const asio::any_io_executor& executor) : timer(executor) {}

  asio::steady_timer timer;
  // The limit in force, and what the timer is set to (max: not set).
  Clock::time_point due = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();
  // Waits of the timer that have not ended yet, and whether the owner has gone.
  int waits = 0;
  bool orphaned = false;
  bool expired = false;
  void (*close)(void*) = nullptr;
  void* target = nullptr;
};

// A wait's handler. It settles the wait once, whether it is called or only destroyed (an
// io_context that goes away first destroys what it still holds), so that an orphaned core is
// freed either way.
struct ConnectionDeadline::Fired {
  Core* core;

  explicit Fired(Core* c) : core(c) {}
  Fired(Fired&& other) noexcept : core(std::exchange(other.core, nullptr)) {}
  Fired& operator=(Fired&&) = delete;
  ~Fired() {
    if (core != nullptr) end(*core);
  }

  // True when the owner is still there.
  static bool end(Core& c) {
    --c.waits;
    if (!c.orphaned) return true;
    if (c.waits == 0) delete &c;
    return false;
  }

  void operator()(const boost::system::error_code& ec) {
    Core& c = *std::exchange(core, nullptr);
    if (!end(c)) return;
    // Replaced by a wait for an earlier limit.
    if (ec == asio::error::operation_aborted) return;
    // A later wait is pending: it is the one that looks at the limit.
    if (c.waits > 0) return;
    c.armed = Clock::time_point::max();
    if (c.due == Clock::time_point::max()) return;
    if (Clock::now() < c.due) {
      // The limit moved on since the timer was set.
      arm(c, c.due);
      return;
    }
    c.expired = true;
    if (c.close != nullptr) c.close(c.target);
  }
};

ConnectionDeadline::ConnectionDeadline(const asio::any_io_executor& executor)
    : core_(new Core(executor)) {}

ConnectionDeadline& ConnectionDeadline::operator=(ConnectionDeadline&& other) noexcept {
  if (this != &other) {
    ConnectionDeadline gone(std::move(*this));
    core_ = std::exchange(other.core_, nullptr);
  }
  return *this;
}

ConnectionDeadline::~ConnectionDeadline() {
  if (core_ == nullptr) return;
  if (core_->waits == 0) {
    delete core_;
    return;
  }
  core_->orphaned = true;
  core_->close = nullptr;
  core_->target = nullptr;
  // Waits still pending end now; one that already fired ends when its handler runs.
  core_->timer.cancel();
}

void ConnectionDeadline::arm(Core& core, Clock::time_point at) {
  core.armed = at;
  // Setting the expiry ends a pending wait (its handler sees operation_aborted).
  core.timer.expires_at(at);
  ++core.waits;
  core.timer.async_wait(Fired(&core));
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
  if (at < core_->armed) arm(*core_, at);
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
