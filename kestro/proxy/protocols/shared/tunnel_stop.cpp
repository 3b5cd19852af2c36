#include "kestro/proxy/protocols/shared/tunnel_stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace kestro::proxy::protocols::shared {

namespace asio = boost::asio;

asio::awaitable<bool> run_unless_stopped(TunnelStop& stop, asio::awaitable<void> phase) {
  if (stop.requested()) co_return false;
  asio::cancellation_signal end;
  stop.interrupt_with([&end] { end.emit(asio::cancellation_type::terminal); });
  auto [failure] = co_await asio::co_spawn(
      co_await asio::this_coro::executor, std::move(phase),
      asio::bind_cancellation_slot(end.slot(), asio::as_tuple(asio::use_awaitable)));
  stop.clear_interrupt();
  // Whatever an interrupted phase ended with (an aborted wait, thrown or returned) is the stop's
  // doing, not a failure of its own.
  if (stop.requested()) co_return false;
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace kestro::proxy::protocols::shared
