// Many tasks on several one-thread workers (core::PerCpuWorkers, as the engine serves its
// connections) waiting on the async primitives while the wakes come from other threads: another
// worker or the blocking pool. Every wait must end: a wake-up that is lost (a notification sent
// between a primitive's check and its park, a completion posted to a worker that sleeps on)
// would leave a task parked, and the test reports which kind of wait it was. The test seam in
// suspend() holds each task in that window, so such a race is lost often, not once in a while.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestro/core/async_mutex.hpp"
#include "kestro/core/async_rw_lock.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/core/waker.hpp"
#include "kestro/core/watch.hpp"

namespace kestro::core {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

// How long the tasks may go without any of them getting past a wait before the test calls them
// stuck; with every wait ending, some task moves on every few microseconds even on a loaded
// machine, and the whole test takes a few seconds at most.
constexpr auto kNoProgress = 10s;

constexpr std::size_t kWorkers = 4;
constexpr int kTasksPerWorker = 24;
constexpr int kRounds = 40;

// What each task is waiting for right now, so that a task left parked says where.
enum Step : int { kNone, kRead, kWrite, kMutex, kBlocking, kOtherWorker, kWatch, kSteps };
constexpr std::array<const char*, kSteps> kStepNames = {
    "nothing",          "AsyncRwLock::read", "AsyncRwLock::write",
    "AsyncMutex::lock", "run_blocking",      "an answer posted from another worker",
    "Watch::changed"};

struct Shared {
  explicit Shared(PerCpuWorkers& w) : workers(w) {}
  PerCpuWorkers& workers;
  AsyncRwLock rw;
  AsyncMutex mutex;
  std::atomic<int> finished{0};
  // Waits ended so far, by all tasks.
  std::atomic<long> progress{0};
  std::array<std::atomic<int>, kSteps> waiting{};
};

// Parks the task and has worker `other` wake it: the completion comes from another thread while
// this worker may be asleep in its event loop.
awaitable<void> answer_from(Shared& shared, std::size_t other) {
  co_await suspend([&shared, other](Waker waker) {
    asio::post(shared.workers.io_context(other),
               [waker = std::move(waker)]() mutable { wake(std::move(waker)); });
  });
}

awaitable<void> task(Shared& shared, std::size_t worker, int id) {
  const auto enter = [&](Step step) { shared.waiting[step].fetch_add(1); };
  const auto leave = [&](Step step) {
    shared.waiting[step].fetch_sub(1);
    shared.progress.fetch_add(1);
  };
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t other = (worker + 1 + static_cast<std::size_t>(round + id)) % kWorkers;
    if ((round + id) % 9 == 0) {
      // A writer among the readers, as a cache insertion or purge is.
      enter(kWrite);
      auto guard = co_await shared.rw.write();
      leave(kWrite);
      enter(kOtherWorker);
      co_await answer_from(shared, other);
      leave(kOtherWorker);
    } else {
      enter(kRead);
      auto guard = co_await shared.rw.read();
      leave(kRead);
      // Held across a hop to the blocking pool: the release, and so the wake of a waiting
      // writer, comes once the pool has woken this task.
      enter(kBlocking);
      co_await run_blocking([] {});
      leave(kBlocking);
    }
    {
      enter(kMutex);
      auto guard = co_await shared.mutex.lock();
      leave(kMutex);
      // Unlocked on another worker's thread: the next waiter's wake is posted from there.
      asio::post(shared.workers.io_context(other), [guard = std::move(guard)]() mutable {});
    }
    if (round % 10 == 5) {
      // Held by this task and let go by another worker while this task goes to lock it: nobody
      // else ever takes it, so an unlock between the first look and the park must not be missed.
      auto handed = std::make_shared<AsyncMutex>();
      auto held = handed->try_lock();
      asio::post(shared.workers.io_context(other),
                 [handed, held = std::move(held)]() mutable { held.unlock(); });
      enter(kMutex);
      auto guard = co_await handed->lock();
      leave(kMutex);
    }
    if (round % 10 == 0) {
      // Published once, by another worker, while this task goes to wait for it: a change made
      // before the wait parks must not be missed, as nothing publishes again.
      auto watch = std::make_shared<Watch<int>>(0);
      auto receiver = watch->subscribe();
      asio::post(shared.workers.io_context(other), [watch] { watch->publish(1); });
      enter(kWatch);
      co_await receiver.changed();
      leave(kWatch);
    }
  }
  shared.finished.fetch_add(1);
}

// Holds every task a little between its primitive's first look and its park, so that the wakes
// from other threads fall into that window often.
void hold_before_park() { std::this_thread::sleep_for(20us); }

struct HoldBeforePark {
  HoldBeforePark() { detail::g_before_park.store(&hold_before_park); }
  ~HoldBeforePark() { detail::g_before_park.store(nullptr); }
  HoldBeforePark(const HoldBeforePark&) = delete;
  HoldBeforePark& operator=(const HoldBeforePark&) = delete;
};

TEST(WakeStress, EveryWaitOnOneThreadWorkersEndsWhenWokenFromOtherThreads) {
  const HoldBeforePark hold;
  auto workers = std::make_unique<PerCpuWorkers>(kWorkers);
  auto shared = std::make_unique<Shared>(*workers);
  constexpr int kTasks = static_cast<int>(kWorkers) * kTasksPerWorker;
  for (std::size_t w = 0; w < kWorkers; ++w) {
    for (int t = 0; t < kTasksPerWorker; ++t) {
      asio::co_spawn(workers->io_context(w), task(*shared, w, t), asio::detached);
    }
  }
  long seen = -1;
  auto moved = std::chrono::steady_clock::now();
  while (shared->finished.load() < kTasks) {
    const auto now = std::chrono::steady_clock::now();
    if (const long progress = shared->progress.load(); progress != seen) {
      seen = progress;
      moved = now;
    } else if (now - moved > kNoProgress) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::string parked;
  for (std::size_t step = kRead; step < kSteps; ++step) {
    if (const int n = shared->waiting[step].load(); n > 0) {
      parked += " " + std::to_string(n) + " on " + kStepNames[step] + ";";
    }
  }
  const bool all = shared->finished.load() == kTasks;
  EXPECT_TRUE(all) << kTasks - shared->finished.load() << " tasks still waiting:" << parked;
  // What the workers still queue (a mutex guard on its way to be dropped) goes first.
  workers.reset();
  // A task left parked lives in the primitives' queues and would unlock into them as it is
  // destroyed: after a failure they are left to the process's end.
  if (!all) (void)shared.release();
}

}  // namespace
}  // namespace kestro::core
