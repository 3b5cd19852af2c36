#pragma once

// Suspension points for the async primitives: a suspended task is parked as a Waker, and waking it
// posts its continuation to the task's own executor (never inline, so no lock is held when it
// resumes).

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>

namespace kestro::core {

namespace asio = boost::asio;

// A parked task: its continuation and the executor it runs on.
struct Waker {
  asio::any_io_executor executor;
  asio::any_completion_handler<void()> resume;
};

// Suspends the calling task and hands its Waker to `park`, which stores it or wakes it at once.
asio::awaitable<void> suspend(std::function<void(Waker)> park);

// Like `suspend`, but a per-operation cancellation request (the losing side of an awaitable
// operator `||`, a cancel on a timer) ends the wait at once with asio::error::operation_aborted,
// thrown from the co_await; the Waker that was parked then does nothing when woken. Only for waits
// whose wake-up hands nothing over (a watch, a condition), never for a lock hand-off.
asio::awaitable<void> suspend_cancellable(std::function<void(Waker)> park);

// Resumes a parked task on its own executor.
void wake(Waker waker);

namespace detail {
// When set, called by suspend and suspend_cancellable on the suspending thread after the task has
// suspended and before its Waker goes to `park`: the moment between a primitive's first look at
// its state (its lock let go) and its look again under the lock as it parks. A delay there widens
// the window in which a wake-up from another thread races the park, so that a primitive that
// parks without looking again loses that wake-up every time. Null by default.
extern std::atomic<void (*)()> g_before_park;
}  // namespace detail

}  // namespace kestro::core
