#include "kestro/core/waker.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro::core {

asio::awaitable<void> suspend(std::function<void(Waker)> park) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&park, &executor](asio::any_completion_handler<void()> resume) {
        park(Waker{executor, std::move(resume)});
      },
      asio::use_awaitable);
}

void wake(Waker waker) {
  auto executor = waker.executor;
  asio::post(executor, [resume = std::move(waker.resume)]() mutable { std::move(resume)(); });
}

}  // namespace kestro::core
