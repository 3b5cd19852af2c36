#include "kestro/core/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/this_coro.hpp>
#include <thread>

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

TEST(Runtime, BlockOnRethrowsAnEscapedException) {
  Runtime runtime(1);
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }()),
               std::runtime_error);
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

TEST(Fatal, WritesTheMessageAndExitsWith101) {
  EXPECT_EXIT(fatal("Failed building the Runtime: no threads"), ::testing::ExitedWithCode(101),
              "^Failed building the Runtime: no threads\n$");
}

}  // namespace
}  // namespace kestro::core
