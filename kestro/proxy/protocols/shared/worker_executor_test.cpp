#include "kestro/proxy/protocols/shared/worker_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro/proxy/protocols/http/message_io.hpp"
#include "kestro/proxy/protocols/http/response_head.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The io_context under an executor is found whatever wraps it; an executor of no io_context is
// refused.
TEST(WorkerExecutor, IsTheIoContextUnderTheExecutor) {
  asio::io_context io;
  const WorkerExecutor plain = io.get_executor();
  const asio::any_io_executor cases[] = {
      plain,
      asio::make_strand(io),
      asio::strand<asio::any_io_executor>(asio::any_io_executor(plain)),
      asio::prefer(plain, asio::execution::outstanding_work.tracked),
  };
  for (const auto& executor : cases) EXPECT_TRUE(worker_executor(executor) == plain);

  asio::thread_pool pool(1);
  EXPECT_THROW(worker_executor(pool.get_executor()), std::invalid_argument);
}

// A handler runs on the worker's own executor only when that is where it would run anyway: a
// strand of the same io_context, or another io_context, keeps its own.
TEST(WorkerExecutor, CallerExecutorIsNoneOnlyOnTheWorkerItself) {
  asio::io_context io;
  asio::io_context other;
  const WorkerExecutor worker = io.get_executor();
  const auto handler = [](boost::system::error_code) {};

  EXPECT_FALSE(caller_executor(handler, worker).has_value());
  EXPECT_FALSE(caller_executor(asio::bind_executor(worker, handler), worker).has_value());
  EXPECT_FALSE(caller_executor(asio::bind_executor(asio::any_io_executor(worker), handler), worker)
                   .has_value());

  const auto strand = asio::make_strand(io);
  const auto on_strand = caller_executor(asio::bind_executor(strand, handler), worker);
  ASSERT_TRUE(on_strand.has_value());
  EXPECT_TRUE(*on_strand == asio::any_io_executor(strand));
  EXPECT_TRUE(
      caller_executor(asio::bind_executor(other.get_executor(), handler), worker).has_value());
  EXPECT_TRUE(caller_executor(
                  asio::bind_executor(asio::any_io_executor(other.get_executor()), handler), worker)
                  .has_value());
}

// A connection accepted on another executor moves to its io_context's own with its bytes: what
// the peer sent before the move is read after it, and what the stream writes reaches the peer.
TEST(WorkerExecutor, ASocketMadeElsewhereKeepsItsConnection) {
  asio::io_context io;
  tcp::acceptor acceptor(asio::make_strand(io),
                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  asio::write(peer, asio::buffer(std::string_view("before")));

  ProxyStream stream(std::move(accepted));
  ASSERT_TRUE(stream.is_open());
  EXPECT_TRUE(stream.get_executor() == io.get_executor());
  std::string got(6, '\0');
  std::size_t read = 0;
  asio::async_read(stream, asio::buffer(got), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec) << ec.message();
    read = n;
  });
  io.run();
  io.restart();
  EXPECT_EQ(read, 6u);
  EXPECT_EQ(got, "before");

  asio::async_write(stream, asio::buffer(std::string_view("after")),
                    [](boost::system::error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  io.run();
  std::string echoed(5, '\0');
  asio::read(peer, asio::buffer(echoed));
  EXPECT_EQ(echoed, "after");

  // A closed socket gives a closed stream.
  EXPECT_FALSE(ProxyStream(tcp::socket(io)).is_open());
}

// A caller on a strand of an io_context that several threads run is resumed on its strand by the
// engine's own operations, head after head, never on a bare thread of the context.
TEST(WorkerExecutor, AnOperationOfACallerOnAStrandCompletesOnTheStrand) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  ProxyStream stream(acceptor.accept());
  const auto strand = asio::make_strand(io);
  constexpr int kHeads = 50;

  auto reading = [](ProxyStream& stream, asio::strand<WorkerExecutor> strand,
                    int count) -> asio::awaitable<int> {
    boost::beast::flat_buffer buffer;
    http::ResponseHeadReader reader;
    int on_strand = 0;
    for (int i = 0; i < count; ++i) {
      reader.reset();
      if (co_await http::read_response_head(stream, buffer, reader)) co_return on_strand;
      buffer.consume(reader.head().size);
      if (strand.running_in_this_thread()) ++on_strand;
    }
    co_return on_strand;
  };
  auto done = asio::co_spawn(strand, reading(stream, strand, kHeads), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  // Head by head, so that the reader mostly waits on the socket for the next one.
  for (int i = 0; i < kHeads; ++i) {
    asio::write(peer, asio::buffer("HTTP/1.1 200 OK\r\nX-Seq: " + std::to_string(i) +
                                   "\r\nContent-Length: 0\r\n\r\n"));
  }
  EXPECT_EQ(done.get(), kHeads);
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
