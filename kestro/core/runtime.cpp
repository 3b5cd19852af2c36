#include "kestro/core/runtime.hpp"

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

Runtime::Runtime(std::size_t workers) : work_(asio::make_work_guard(io_)) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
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
  static auto* pool = new asio::thread_pool(
      std::max<std::size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency())));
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
