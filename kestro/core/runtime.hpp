#pragma once

// The asynchronous runtime: one io_context driven by one worker thread per processor, a blocking
// pool for calls that would stall a worker (files, GSS-API, platform stand-ins), and the ways to
// run a task to completion from synchronous code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace kestro::core {

namespace asio = boost::asio;

// Ends the process after a set-up failure: the message on standard error, exit status 101.
[[noreturn]] void fatal(std::string_view message);

// The number of CPUs the calling thread may run on (its affinity mask); the machine's count when
// the mask cannot be read.
std::size_t usable_cpu_count();

class Runtime {
 public:
  // `workers` of 0 means one per CPU the process may use (usable_cpu_count).
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io_context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t workers() const { return threads_.size(); }

  // Runs `task` on the workers and blocks the calling thread until it completes. An exception
  // escaping the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// One io_context per CPU the process may use, each run by one thread pinned to that CPU. Work
// started on one of them (a connection, its chain, its server connection, its timers) stays on
// it from start to end: nothing on its path takes a lock against, hops to or wakes another
// thread. Work from other threads reaches a worker only by posting to it.
class PerCpuWorkers {
 public:
  // `count` of 0 means one per CPU the process may use; with more workers than CPUs, they share
  // the CPUs in turn.
  explicit PerCpuWorkers(std::size_t count = 0);
  // Stops every worker and joins its thread; what is still queued on a worker is destroyed.
  ~PerCpuWorkers();
  PerCpuWorkers(const PerCpuWorkers&) = delete;
  PerCpuWorkers& operator=(const PerCpuWorkers&) = delete;

  std::size_t size() const { return workers_.size(); }
  asio::io_context& io_context(std::size_t index) { return workers_[index]->io; }

 private:
  struct Worker {
    Worker() : io(1), work(asio::make_work_guard(io)) {}
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

// Whether one thread alone runs `context`, as it does a PerCpuWorkers worker's: state kept per
// io_context then needs no lock. False for any other io_context, which several threads may run.
bool run_by_one_thread(asio::execution_context& context);

// The process-wide pool for blocking calls, started at its first use with the number of threads
// set_blocking_pool_threads chose (by default max(4, 2 x usable CPUs)).
asio::thread_pool& blocking_pool();

// Sets the number of threads the blocking pool starts with; 0 restores the default. Only a call
// before the pool's first use has effect: returns false, and changes nothing, once it runs. A
// program that makes few blocking calls (the command-line program) asks for one or two threads,
// and starts none when it makes no such call.
bool set_blocking_pool_threads(std::size_t threads);

// Hands the allocator's free pages back to the system, on the blocking pool, without waiting. The
// allocator keeps what a burst freed (a long queue drained, say) for reuse, and the process would
// stay at its peak size for ever.
void release_free_memory();

// Calls release_free_memory every `period` from now on, for the life of the process: what a burst
// of connections or a drained backlog freed goes back to the system within one period.
void spawn_periodic_memory_release(std::chrono::nanoseconds period);

// Runs `work` on the blocking pool and resumes the caller on its own executor afterwards.
asio::awaitable<void> run_blocking(std::function<void()> work);

template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F work) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking(std::move(work));
  } else {
    std::optional<R> out;
    co_await run_blocking([&out, &work] { out.emplace(work()); });
    co_return std::move(*out);
  }
}

// Runs `task` on `io` from the calling thread until it completes; other work on `io` runs too.
// Meant for tests and single-threaded tools. While the task waits on another thread (the blocking
// pool), the calling thread sleeps in `io` rather than polling it.
template <class T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // A task parked on another thread is not work that `io` counts; without the guard run_one
  // would return at once and this loop would spin until the task came back.
  const auto work = asio::make_work_guard(io);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) {
      io.restart();
    }
  }
  return future.get();
}

// Runs every handler that is ready on `io`, without waiting for timers or I/O. Returns the number
// of handlers run.
std::size_t run_until_idle(asio::io_context& io);

}  // namespace kestro::core
