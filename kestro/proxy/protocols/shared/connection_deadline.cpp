#include "kestro/proxy/protocols/shared/connection_deadline.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "kestro/core/runtime.hpp"

namespace kestro::proxy::protocols::shared {

namespace asio = boost::asio;
using Clock = ConnectionDeadline::Clock;

namespace detail {

// The limits of one io_context's connections, in slots of kDeadlineResolution on a ring of
// kSlots: a limit lies in the slot of the first slot boundary at or after its time, its round
// aside. One timer wakes the wheel for the next slot that holds a limit; a limit of a later
// round in that slot stays where it is. A lock, where one is taken, is held for a few stores, and
// while a reached limit closes what it watches (which only queues the ends of that stream's
// operations).
class DeadlineWheel final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // A worker's io_context is run by its one thread, and its connections never leave it: the wheel
  // then takes no lock. One that several threads may run shares it under a lock.
  explicit DeadlineWheel(asio::execution_context& context)
      : service(context), shared_(!core::run_by_one_thread(context)) {}

  // The wheel of `executor`'s io_context, made at its first use.
  static DeadlineWheel& of(const WorkerExecutor& executor) {
    auto& wheel = asio::use_service<DeadlineWheel>(executor.context());
    const Lock lock(wheel);
    if (!wheel.timer_ && !wheel.shut_down_) {
      // A copy of an executor that counts as work would keep the io_context running for ever.
      wheel.timer_.emplace(asio::prefer(executor, asio::execution::outstanding_work.untracked));
    }
    return wheel;
  }

  void set(ConnectionDeadline& entry, Clock::time_point at) {
    const Lock lock(*this);
    if (entry.linked_) unlink(entry);
    entry.due_ = at;
    if (at == Clock::time_point::max()) {
      if (count_ == 0) rest();
      return;
    }
    if (count_ == 0) done_tick_ = tick_floor(Clock::now());
    // A limit whose slot was passed already goes in the next slot to be looked at.
    const std::int64_t tick = std::max(tick_ceil(at), done_tick_ + 1);
    link(entry, tick);
    if (tick < armed_tick_) arm(tick);
  }

  void lift(ConnectionDeadline& entry) {
    const Lock lock(*this);
    entry.due_ = Clock::time_point::max();
    if (entry.linked_) {
      unlink(entry);
      if (count_ == 0) rest();
    }
  }

  void watch(ConnectionDeadline& entry, void (*close)(void*), void* target) {
    const Lock lock(*this);
    entry.close_ = close;
    entry.target_ = target;
  }

  // `to` takes `from`'s place, its link included; `from` is left without a wheel.
  void move(ConnectionDeadline& from, ConnectionDeadline& to) {
    const Lock lock(*this);
    to.wheel_ = this;
    to.due_ = from.due_;
    to.expired_ = from.expired_;
    to.close_ = from.close_;
    to.target_ = from.target_;
    to.linked_ = from.linked_;
    to.slot_ = from.slot_;
    to.prev_ = from.prev_;
    to.next_ = from.next_;
    if (from.linked_) {
      (to.prev_ != nullptr ? to.prev_->next_ : heads_[to.slot_]) = &to;
      if (to.next_ != nullptr) to.next_->prev_ = &to;
    }
    from.wheel_ = nullptr;
    from.linked_ = false;
    from.prev_ = from.next_ = nullptr;
    from.due_ = Clock::time_point::max();
    from.expired_ = false;
    from.close_ = nullptr;
    from.target_ = nullptr;
  }

  void leave(ConnectionDeadline& entry) {
    const Lock lock(*this);
    if (entry.linked_) {
      unlink(entry);
      if (count_ == 0) rest();
    }
    entry.wheel_ = nullptr;
  }

 private:
  class Lock {
   public:
    explicit Lock(DeadlineWheel& wheel) : mutex_(wheel.shared_ ? &wheel.mutex_ : nullptr) {
      if (mutex_ != nullptr) mutex_->lock();
    }
    ~Lock() {
      if (mutex_ != nullptr) mutex_->unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    std::mutex* mutex_;
  };

  static constexpr std::size_t kSlots = kDeadlineSlots;
  static constexpr std::int64_t kNotArmed = std::numeric_limits<std::int64_t>::max();

  static std::int64_t tick_floor(Clock::time_point at) {
    return at.time_since_epoch() / kDeadlineResolution;
  }
  static std::int64_t tick_ceil(Clock::time_point at) {
    const auto since = at.time_since_epoch();
    const std::int64_t tick = since / kDeadlineResolution;
    return since % kDeadlineResolution == Clock::duration::zero() ? tick : tick + 1;
  }
  static std::size_t slot_of(std::int64_t tick) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(tick) % kSlots);
  }

  // The timer goes here, not in the destructor: services are destroyed newest first, and the
  // timer's own service, made at the wheel's first use, is newer than the wheel.
  void shutdown() override {
    const Lock lock(*this);
    shut_down_ = true;
    timer_.reset();
  }

  void link(ConnectionDeadline& entry, std::int64_t tick) {
    const std::size_t slot = slot_of(tick);
    entry.slot_ = static_cast<std::uint32_t>(slot);
    entry.prev_ = nullptr;
    entry.next_ = heads_[slot];
    if (entry.next_ != nullptr) entry.next_->prev_ = &entry;
    heads_[slot] = &entry;
    occupied_[slot / 64] |= std::uint64_t{1} << (slot % 64);
    entry.linked_ = true;
    ++count_;
  }

  void unlink(ConnectionDeadline& entry) {
    const std::size_t slot = entry.slot_;
    (entry.prev_ != nullptr ? entry.prev_->next_ : heads_[slot]) = entry.next_;
    if (entry.next_ != nullptr) entry.next_->prev_ = entry.prev_;
    if (heads_[slot] == nullptr) occupied_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
    entry.prev_ = entry.next_ = nullptr;
    entry.linked_ = false;
    --count_;
  }

  // With no limit left the timer need not wake the worker, nor keep its io_context running.
  void rest() {
    if (armed_tick_ == kNotArmed) return;
    armed_tick_ = kNotArmed;
    if (!shut_down_) timer_->cancel();
  }

  void arm(std::int64_t tick) {
    if (shut_down_) return;
    armed_tick_ = tick;
    // Setting the expiry ends a wait still pending (its handler sees operation_aborted).
    timer_->expires_at(Clock::time_point(tick * kDeadlineResolution));
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      on_tick();
    });
  }

  // The slots up to now: every limit in them is reached. Then the timer is set for the next
  // slot that holds a limit.
  void on_tick() {
    const Lock lock(*this);
    armed_tick_ = kNotArmed;
    const auto now = Clock::now();
    const std::int64_t now_tick = tick_floor(now);
    const std::int64_t from = done_tick_ + 1;
    const std::int64_t to = std::min(now_tick, from + static_cast<std::int64_t>(kSlots) - 1);
    for (std::int64_t tick = from; tick <= to && count_ > 0; ++tick) {
      for (ConnectionDeadline* entry = heads_[slot_of(tick)]; entry != nullptr;) {
        ConnectionDeadline* next = entry->next_;
        // A limit of a later round shares the slot.
        if (entry->due_ <= now) {
          unlink(*entry);
          entry->expired_ = true;
          if (entry->close_ != nullptr) entry->close_(entry->target_);
        }
        entry = next;
      }
    }
    done_tick_ = std::max(done_tick_, now_tick);
    if (count_ == 0) return;
    for (std::size_t step = 1; step <= kSlots; ++step) {
      const std::size_t slot = slot_of(done_tick_ + static_cast<std::int64_t>(step));
      if ((occupied_[slot / 64] >> (slot % 64)) & 1) {
        arm(done_tick_ + static_cast<std::int64_t>(step));
        return;
      }
    }
  }

  const bool shared_;
  std::mutex mutex_;
  std::optional<asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, WorkerExecutor>> timer_;
  std::array<ConnectionDeadline*, kSlots> heads_{};
  std::array<std::uint64_t, kSlots / 64> occupied_{};
  std::size_t count_ = 0;
  // The slots up to this tick have been looked at.
  std::int64_t done_tick_ = 0;
  std::int64_t armed_tick_ = kNotArmed;
  bool shut_down_ = false;
};

}  // namespace detail

ConnectionDeadline::ConnectionDeadline(const WorkerExecutor& executor)
    : wheel_(&detail::DeadlineWheel::of(executor)) {}

ConnectionDeadline::ConnectionDeadline(const asio::any_io_executor& executor)
    : ConnectionDeadline(worker_executor(executor)) {}

ConnectionDeadline::ConnectionDeadline(ConnectionDeadline&& other) noexcept {
  if (other.wheel_ != nullptr) other.wheel_->move(other, *this);
}

ConnectionDeadline& ConnectionDeadline::operator=(ConnectionDeadline&& other) noexcept {
  if (this != &other) {
    if (wheel_ != nullptr) wheel_->leave(*this);
    due_ = Clock::time_point::max();
    expired_ = false;
    close_ = nullptr;
    target_ = nullptr;
    if (other.wheel_ != nullptr) other.wheel_->move(other, *this);
  }
  return *this;
}

ConnectionDeadline::~ConnectionDeadline() {
  if (wheel_ != nullptr) wheel_->leave(*this);
}

void ConnectionDeadline::watch(WorkerSocket& socket) {
  if (wheel_ == nullptr) return;
  wheel_->watch(
      *this,
      [](void* target) {
        boost::system::error_code ignored;
        static_cast<WorkerSocket*>(target)->close(ignored);
      },
      &socket);
}

void ConnectionDeadline::watch(ProxyStream& stream) {
  if (wheel_ == nullptr) return;
  wheel_->watch(
      *this, [](void* target) { static_cast<ProxyStream*>(target)->close(); }, &stream);
}

void ConnectionDeadline::unwatch() {
  if (wheel_ != nullptr) wheel_->watch(*this, nullptr, nullptr);
}

void ConnectionDeadline::expires_at(Clock::time_point at) {
  if (wheel_ == nullptr || expired_) return;
  wheel_->set(*this, at);
}

void ConnectionDeadline::expires_after(Clock::duration limit) {
  if (wheel_ == nullptr) return;
  const auto now = Clock::now();
  // A limit past what the clock can hold is none.
  expires_at(limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit);
}

void ConnectionDeadline::expires_never() {
  if (wheel_ != nullptr) {
    wheel_->lift(*this);
  } else {
    due_ = Clock::time_point::max();
  }
}

void ConnectionDeadline::settle(boost::system::error_code& ec) const {
  if (ec && expired_) ec = boost::beast::error::timeout;
}

}  // namespace kestro::proxy::protocols::shared
