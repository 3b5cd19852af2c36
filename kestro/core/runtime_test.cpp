#include "kestro/core/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "kestro/testing/log_capture.hpp"

namespace kestro::core {
namespace {

TEST(Runtime, BlockOnRunsOnTheWorkersAndReturnsTheValue) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.workers(), 2u);
  const auto caller = std::this_thread::get_id();
  auto result = runtime.block_on(
      [&]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  EXPECT_NE(result, caller);
  EXPECT_GE(Runtime().workers(), 1u);
}

TEST(Runtime, WorkersFollowTheCpusTheThreadMayUse) {
  // Pinned to one CPU (in a thread of its own, so the rest of the binary keeps its mask), the
  // default runtime has one worker, whatever the machine has.
  std::size_t counted = 0;
  std::size_t workers = 0;
  std::thread pinned([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    counted = usable_cpu_count();
    workers = Runtime().workers();
  });
  pinned.join();
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(workers, 1u);
}

// One worker per CPU the process may use, each on a thread of its own pinned to a CPU of its
// own: work posted to a worker runs on that CPU and nowhere else.
TEST(PerCpuWorkers, EachWorkerRunsOnOneCpuOfItsOwn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  PerCpuWorkers workers;
  ASSERT_EQ(workers.size(), usable_cpu_count());
  std::set<int> pinned_to;
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    auto where = asio::post(workers.io_context(i), asio::use_future([] {
                              cpu_set_t mask;
                              CPU_ZERO(&mask);
                              ::pthread_getaffinity_np(::pthread_self(), sizeof mask, &mask);
                              int only = -1;
                              if (CPU_COUNT(&mask) == 1) {
                                for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                                  if (CPU_ISSET(cpu, &mask)) only = cpu;
                                }
                              }
                              return std::pair(only, std::this_thread::get_id());
                            }))
                     .get();
    ASSERT_NE(where.first, -1) << "worker " << i << " is not pinned to one CPU";
    EXPECT_TRUE(CPU_ISSET(where.first, &allowed));
    pinned_to.insert(where.first);
    threads.insert(where.second);
  }
  EXPECT_EQ(pinned_to.size(), workers.size());
  EXPECT_EQ(threads.size(), workers.size());
  EXPECT_EQ(PerCpuWorkers(3).size(), 3u);
}

// A worker's io_context is known to be run by one thread; the runtime's, run by several, and one
// made anywhere else are not.
TEST(PerCpuWorkers, OnlyTheirContextsAreRunByOneThread) {
  PerCpuWorkers workers(2);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    EXPECT_TRUE(run_by_one_thread(workers.io_context(i))) << "worker " << i;
  }
  Runtime runtime(2);
  EXPECT_FALSE(run_by_one_thread(runtime.io_context()));
  asio::io_context single(1);
  EXPECT_FALSE(run_by_one_thread(single));
}

TEST(Runtime, BlockOnRethrowsAnEscapedException) {
  Runtime runtime(1);
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }()),
               std::runtime_error);
}

TEST(Runtime, AHandlerThatThrowsIsDroppedAndTheWorkerGoesOnServing) {
  testing::LogCapture logs;
  Runtime runtime(1);
  // Thrown from a plain handler, as a library does from inside its completion handler.
  asio::post(runtime.executor(), [] { throw std::length_error("field value too large"); });
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_TRUE(logs.contains(log::Level::Error, "kestro_core::runtime",
                            "A task failed with an unexpected exception and was dropped: field "
                            "value too large"));
}

TEST(SpawnBlocking, RunsOffTheWorkerAndResumesOnTheCallersExecutor) {
  asio::io_context io;
  const auto io_thread = std::this_thread::get_id();
  auto [work_thread, resumed_thread, value] =
      run_task(io, []() -> asio::awaitable<std::tuple<std::thread::id, std::thread::id, int>> {
        std::thread::id worker;
        const int v = co_await spawn_blocking([&worker] {
          worker = std::this_thread::get_id();
          return 42;
        });
        co_return std::make_tuple(worker, std::this_thread::get_id(), v);
      }());
  EXPECT_NE(work_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
  EXPECT_EQ(value, 42);

  EXPECT_THROW(run_task(io, spawn_blocking([] { throw std::logic_error("x"); })), std::logic_error);
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(BlockingPool, StartsAtItsFirstUseWithTheThreadsSetBeforeIt) {
  // In a process of its own: this one's pool may be running already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::size_t before = thread_count();
        const bool set = set_blocking_pool_threads(1);
        const bool idle = thread_count() == before;
        asio::io_context io;
        for (int i = 0; i < 3; ++i) run_task(io, spawn_blocking([] {}));
        const bool one_started = thread_count() == before + 1;
        const bool late = set_blocking_pool_threads(4);
        std::_Exit(set && idle && one_started && !late ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RunTask, SleepsWhileTheTaskWaitsOnTheBlockingPool) {
  const auto cpu_time = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  asio::io_context io;
  run_task(io, spawn_blocking([] {}));  // the pool is up before the measured wait
  const auto before = cpu_time();
  run_task(io, spawn_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }));
  // Polling the idle loop would have kept this thread busy for most of the 200 ms.
  EXPECT_LT(cpu_time() - before, std::chrono::milliseconds(50));
}

TEST(Fatal, WritesTheMessageAndExitsWith101) {
  EXPECT_EXIT(fatal("Failed building the Runtime: no threads"), ::testing::ExitedWithCode(101),
              "^Failed building the Runtime: no threads\n$");
}

}  // namespace
}  // namespace kestro::core
