#include "kestro/core/runtime.hpp"

#include <sched.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <string>

#include "kestro/core/waker.hpp"

namespace kestro::core {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(101);
}

std::size_t usable_cpu_count() {
  // The CPUs this thread may run on (as nproc counts them), not the machine's: a process pinned
  // to one core gains nothing from more workers than that.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t workers) : work_(asio::make_work_guard(io_)) {
  if (workers == 0) workers = usable_cpu_count();
  threads_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (const std::exception& e) {
    fatal(std::string("Failed building the Runtime: ") + e.what());
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

asio::thread_pool& blocking_pool() {
  // Never destroyed: blocking calls may still be running when static destructors run.
  static auto* pool = new asio::thread_pool(std::max<std::size_t>(4, 2 * usable_cpu_count()));
  return *pool;
}

asio::awaitable<void> run_blocking(std::function<void()> work) {
  std::exception_ptr failure;
  co_await suspend([&work, &failure](Waker waker) {
    asio::post(blocking_pool(), [&work, &failure, waker = std::move(waker)]() mutable {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      wake(std::move(waker));
    });
  });
  if (failure) std::rethrow_exception(failure);
}

std::size_t run_until_idle(asio::io_context& io) {
  std::size_t total = 0;
  for (;;) {
    io.restart();
    const std::size_t n = io.poll();
    if (n == 0) return total;
    total += n;
  }
}

}  // namespace kestro::core
