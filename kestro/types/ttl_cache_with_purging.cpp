#include "kestro/types/ttl_cache_with_purging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kestro/core/interval_timer.hpp"

namespace kestro::types {

namespace {

boost::asio::awaitable<void> purge_loop(std::shared_ptr<core::Clock> clock,
                                        std::chrono::nanoseconds purge_interval,
                                        std::shared_ptr<core::AsyncRwLock> lock,
                                        std::function<void()> purge) {
  core::IntervalTimer timer(std::move(clock), purge_interval);
  for (;;) {
    co_await timer.tick();
    auto guard = co_await lock->write();
    purge();
  }
}

}  // namespace

void spawn_purge_task(const boost::asio::any_io_executor& executor,
                      std::shared_ptr<core::Clock> clock, std::chrono::nanoseconds purge_interval,
                      std::shared_ptr<core::AsyncRwLock> lock, std::function<void()> purge) {
  boost::asio::co_spawn(
      executor, purge_loop(std::move(clock), purge_interval, std::move(lock), std::move(purge)),
      boost::asio::detached);
}

}  // namespace kestro::types
