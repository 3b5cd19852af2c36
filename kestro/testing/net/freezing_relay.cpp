#include "kestro/testing/net/freezing_relay.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kestro::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// One relayed connection: the client's socket and the relay's own to the target.
struct Relayed {
  explicit Relayed(asio::io_context& io) : client(io), target(io) {}
  tcp::socket client;
  tcp::socket target;
  bool frozen = false;

  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    target.close(ignored);
  }
};

}  // namespace

struct FreezingRelay::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::endpoint target;
  std::thread thread;
  // On the relay's thread only: every connection, frozen ones held open until the end.
  std::vector<std::shared_ptr<Relayed>> relayed;
  mutable std::mutex mutex;
  int connections = 0;
};

namespace {

// Forwards what `from` reads to `to` until either side ends, or drops it and stops once the
// connection is frozen. Closing passes on: the other side is closed too, unless frozen.
asio::awaitable<void> pump(std::shared_ptr<Relayed> relayed, tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buffer{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kAsTuple);
    if (relayed->frozen) co_return;
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAsTuple);
    (void)written;
    if (relayed->frozen) co_return;
    if (wec) break;
  }
  relayed->close();
}

asio::awaitable<void> relay_one(FreezingRelay::State& state, std::shared_ptr<Relayed> relayed) {
  auto [ec] = co_await relayed->target.async_connect(state.target, kAsTuple);
  if (ec) {
    relayed->close();
    co_return;
  }
  boost::system::error_code ignored;
  relayed->client.set_option(tcp::no_delay(true), ignored);
  relayed->target.set_option(tcp::no_delay(true), ignored);
  asio::co_spawn(state.io, pump(relayed, relayed->client, relayed->target), asio::detached);
  asio::co_spawn(state.io, pump(relayed, relayed->target, relayed->client), asio::detached);
}

asio::awaitable<void> accept_loop(FreezingRelay::State& state) {
  for (;;) {
    auto relayed = std::make_shared<Relayed>(state.io);
    auto [ec] = co_await state.acceptor.async_accept(relayed->client, kAsTuple);
    if (ec) co_return;
    {
      std::lock_guard lock(state.mutex);
      ++state.connections;
    }
    state.relayed.push_back(relayed);
    asio::co_spawn(state.io, relay_one(state, relayed), asio::detached);
  }
}

}  // namespace

FreezingRelay::FreezingRelay(std::string target_host, std::uint16_t target_port)
    : state_(std::make_shared<State>()) {
  state_->target = tcp::endpoint(asio::ip::make_address(target_host), target_port);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->io, accept_loop(*state_), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

FreezingRelay::~FreezingRelay() {
  state_->io.stop();
  state_->thread.join();
  for (auto& relayed : state_->relayed) relayed->close();
}

std::uint16_t FreezingRelay::port() const { return state_->acceptor.local_endpoint().port(); }

int FreezingRelay::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

void FreezingRelay::freeze() {
  // On the relay's thread: a write under way finishes, and nothing passes after it.
  std::promise<void> done;
  asio::post(state_->io, [this, &done] {
    for (auto& relayed : state_->relayed) relayed->frozen = true;
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace kestro::testing
