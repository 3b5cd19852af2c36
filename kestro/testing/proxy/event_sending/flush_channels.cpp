#include "kestro/testing/proxy/event_sending/flush_channels.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro::proxy::event_sending::testing {

namespace asio = boost::asio;

asio::awaitable<void> send_command(std::shared_ptr<FlushCommandChannel> channel, bool command) {
  co_await channel->async_send(boost::system::error_code{}, command, asio::use_awaitable);
}

asio::awaitable<bool> receive_confirmation(std::shared_ptr<FlushDoneChannel> channel) {
  auto [ec] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace kestro::proxy::event_sending::testing
