#pragma once

// Suspension points for the async primitives: a suspended task is parked as a Waker, and waking it
// posts its continuation to the task's own executor (never inline, so no lock is held when it
// resumes).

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

// Resumes a parked task on its own executor.
void wake(Waker waker);

}  // namespace kestro::core
