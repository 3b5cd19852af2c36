#include "kestro/core/waker.hpp"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

namespace kestro::core {

std::atomic<void (*)()> detail::g_before_park{nullptr};

namespace {

void call_before_park() {
  if (auto* hook = detail::g_before_park.load(std::memory_order_acquire)) hook();
}

}  // namespace

asio::awaitable<void> suspend(std::function<void(Waker)> park) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&park, &executor](asio::any_completion_handler<void()> resume) {
        call_before_park();
        park(Waker{executor, std::move(resume)});
      },
      asio::use_awaitable);
}

asio::awaitable<void> suspend_cancellable(std::function<void(Waker)> park) {
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  // Whichever comes first, the wake-up or the cancellation, takes the handler; the other finds
  // nothing left to do.
  struct Once {
    std::mutex mutex;
    std::optional<Handler> handler;
    std::optional<Handler> take() {
      std::lock_guard lock(mutex);
      auto out = std::move(handler);
      handler.reset();
      return out;
    }
  };
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [&park, &executor](Handler handler) {
        auto once = std::make_shared<Once>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        once->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([once, executor](asio::cancellation_type) {
            if (auto taken = once->take()) {
              asio::post(executor, [h = std::move(*taken)]() mutable {
                std::move(h)(asio::error::operation_aborted);
              });
            }
          });
        }
        call_before_park();
        park(Waker{executor, [once]() {
                     if (auto taken = once->take()) std::move (*taken)(boost::system::error_code{});
                   }});
      },
      asio::use_awaitable);
}

void wake(Waker waker) {
  auto executor = waker.executor;
  asio::post(executor, [resume = std::move(waker.resume)]() mutable { std::move(resume)(); });
}

}  // namespace kestro::core
