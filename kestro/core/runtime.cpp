#include "kestro/core/runtime.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "kestro/core/log.hpp"
#include "kestro/core/waker.hpp"

namespace kestro::core {

namespace {

constexpr std::string_view kTarget = "kestro_core::runtime";

// A worker's loop. A handler that throws ends only itself: its task is gone, but the worker goes
// on serving every other task, so one bad input cannot end the process. The tasks are written not
// to throw; this is the last line of defence, and its line says where to look.
void run_worker(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& error) {
      KESTRO_ERROR(kTarget, "A task failed with an unexpected exception and was dropped: {}",
                   error.what());
    } catch (...) {
      KESTRO_ERROR(kTarget, "A task failed with an unexpected exception and was dropped.");
    }
  }
}

}  // namespace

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
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run_worker(io_); });
  } catch (const std::exception& e) {
    fatal(std::string("Failed building the Runtime: ") + e.what());
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

namespace {

// Marks an io_context that one thread alone runs (a worker's): our own record of what its
// concurrency hint of 1 tells Asio.
class RunByOneThread final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit RunByOneThread(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

// The CPUs of the calling thread's affinity mask, in order; empty when the mask cannot be read.
std::vector<int> usable_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace

PerCpuWorkers::PerCpuWorkers(std::size_t count) {
  const std::vector<int> cpus = usable_cpus();
  if (count == 0) count = cpus.empty() ? usable_cpu_count() : cpus.size();
  workers_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      auto worker = std::make_unique<Worker>();
      asio::make_service<RunByOneThread>(worker->io);
      worker->thread = std::thread([io = &worker->io] { run_worker(*io); });
      if (!cpus.empty()) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[i % cpus.size()], &one);
        // A worker left unpinned still works; it only may share a CPU with another.
        if (const int err =
                ::pthread_setaffinity_np(worker->thread.native_handle(), sizeof one, &one);
            err != 0) {
          KESTRO_DEBUG(kTarget, "a worker thread could not be pinned to CPU {}: error {}",
                       cpus[i % cpus.size()], err);
        }
      }
      workers_.push_back(std::move(worker));
    }
  } catch (const std::exception& e) {
    fatal(std::string("Failed starting the per-CPU workers: ") + e.what());
  }
}

bool run_by_one_thread(asio::execution_context& context) {
  return asio::has_service<RunByOneThread>(context);
}

PerCpuWorkers::~PerCpuWorkers() {
  for (auto& worker : workers_) {
    worker->work.reset();
    worker->io.stop();
  }
  for (auto& worker : workers_) worker->thread.join();
}

namespace {

// The blocking pool and the size it will start with, under one lock so that a size set before
// the first use is the size it gets.
struct BlockingPoolCell {
  std::mutex mutex;
  std::size_t threads = 0;  // 0: the default
  std::atomic<asio::thread_pool*> pool{nullptr};
};

BlockingPoolCell& blocking_pool_cell() {
  // Never destroyed: blocking calls may still be running when static destructors run.
  static auto* cell = new BlockingPoolCell;
  return *cell;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  auto& cell = blocking_pool_cell();
  if (auto* pool = cell.pool.load(std::memory_order_acquire)) return *pool;
  std::lock_guard lock(cell.mutex);
  if (cell.pool.load(std::memory_order_relaxed) == nullptr) {
    const std::size_t threads =
        cell.threads != 0 ? cell.threads : std::max<std::size_t>(4, 2 * usable_cpu_count());
    cell.pool.store(new asio::thread_pool(threads), std::memory_order_release);
  }
  return *cell.pool.load(std::memory_order_relaxed);
}

void release_free_memory() {
#if defined(__GLIBC__)
  asio::post(blocking_pool(), [] { (void)::malloc_trim(0); });
#endif
}

namespace {

asio::awaitable<void> release_memory_every(std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    release_free_memory();
  }
}

}  // namespace

void spawn_periodic_memory_release(std::chrono::nanoseconds period) {
  // On the pool that lives as long as the process: the trim may take a while on a large heap.
  asio::co_spawn(blocking_pool(), release_memory_every(period), asio::detached);
}

bool set_blocking_pool_threads(std::size_t threads) {
  auto& cell = blocking_pool_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.pool.load(std::memory_order_relaxed) != nullptr) return false;
  cell.threads = threads;
  return true;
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
