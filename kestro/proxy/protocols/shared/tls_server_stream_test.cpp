#include "kestro/proxy/protocols/shared/tls_server_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <thread>

#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::shared {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

asio::ssl::context& server_context() {
  static asio::ssl::context* const context = [] {
    const kestro::testing::TestCa ca("Kestro Stream Test CA");
    const auto issued = ca.issue_server({"tunnel.example"}, {});
    auto* c = new asio::ssl::context(asio::ssl::context::tls_server);
    c->use_certificate_chain(asio::buffer(issued.chain_pem));
    c->use_private_key(asio::buffer(issued.private_key_pem), asio::ssl::context::pem);
    SSL_CTX_set_mode(c->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // As for tunnels: no tickets, whose unread bytes would turn a client's close into a reset.
    SSL_CTX_set_num_tickets(c->native_handle(), 0);
    return c;
  }();
  return *context;
}

// A TLS client on a thread and an I/O context of its own, connected to a server-side stream on
// the test runtime.
struct Pair {
  asio::io_context client_io;
  asio::ssl::context client_context{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> client{client_io, client_context};
  std::unique_ptr<TlsServerStream> server;

  Pair() {
    auto& io = kestro::testing::test_runtime().io_context();
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.next_layer().connect(acceptor.local_endpoint());
    WorkerSocket accepted(io);
    acceptor.accept(accepted);
    auto created =
        TlsServerStream::create(std::move(accepted), server_context().native_handle(), "");
    EXPECT_TRUE(created);
    server = std::move(*created);
    auto handshake = std::async(std::launch::async, [this] {
      error_code ec;
      client.handshake(asio::ssl::stream_base::client, ec);
      return ec;
    });
    const auto ec = kestro::testing::run([](TlsServerStream& s) -> asio::awaitable<error_code> {
      auto [e] = co_await s.async_handshake(kAsTuple);
      co_return e;
    }(*server));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(handshake.get());
  }
};

std::string pattern(std::size_t size, char salt) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + salt) % 251);
  return text;
}

// Both sides write more than the socket buffers hold while reading at the same time: the
// server's write waits for the socket while its read goes on, and the reverse.
TEST(TlsServerStream, ReadsAndWritesAtTheSameTimeInBothDirections) {
  Pair pair;
  const std::string up = pattern(3 << 20, 1);
  const std::string down = pattern(3 << 20, 2);

  std::string client_got(down.size(), '\0');
  error_code client_read_ec, client_write_ec;
  asio::async_write(pair.client, asio::buffer(up),
                    [&](error_code ec, std::size_t) { client_write_ec = ec; });
  asio::async_read(pair.client, asio::buffer(client_got),
                   [&](error_code ec, std::size_t) { client_read_ec = ec; });
  std::thread client_thread([&] { pair.client_io.run(); });

  using namespace asio::experimental::awaitable_operators;
  std::string server_got(up.size(), '\0');
  auto outcome = kestro::testing::run(
      [](TlsServerStream& s, std::string& got,
         const std::string& send) -> asio::awaitable<std::tuple<error_code, error_code>> {
        auto read = [&]() -> asio::awaitable<error_code> {
          auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), kAsTuple);
          co_return ec;
        };
        auto write = [&]() -> asio::awaitable<error_code> {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(send), kAsTuple);
          co_return ec;
        };
        co_return co_await (read() && write());
      }(*pair.server, server_got, down));
  client_thread.join();

  EXPECT_FALSE(std::get<0>(outcome)) << std::get<0>(outcome).message();
  EXPECT_FALSE(std::get<1>(outcome)) << std::get<1>(outcome).message();
  EXPECT_FALSE(client_read_ec) << client_read_ec.message();
  EXPECT_FALSE(client_write_ec) << client_write_ec.message();
  EXPECT_TRUE(server_got == up);
  EXPECT_TRUE(client_got == down);
}

asio::awaitable<error_code> read_one_byte(TlsServerStream& stream) {
  char byte;
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), kAsTuple);
  co_return ec;
}

// A client that says goodbye is an orderly end; one that just drops the connection may have been
// cut off, and the server must be able to tell.
TEST(TlsServerStream, TellsAnOrderlyEndFromACutOffConnection) {
  {
    Pair pair;
    // The client's shutdown waits for the server's close_notify, which answers its own.
    auto goodbye = std::async(std::launch::async, [&pair] {
      error_code ec;
      pair.client.shutdown(ec);
      return ec;
    });
    EXPECT_EQ(kestro::testing::run(read_one_byte(*pair.server)), asio::error::eof);
    pair.server->shutdown_send();
    EXPECT_FALSE(goodbye.get());
  }
  {
    Pair pair;
    pair.client.next_layer().close();
    EXPECT_EQ(kestro::testing::run(read_one_byte(*pair.server)),
              asio::ssl::error::stream_truncated);
  }
}

TEST(TlsServerStream, ShutdownSendGivesTheClientAnOrderlyEndAfterTheLastBytes) {
  Pair pair;
  const std::string reply = "last words";
  const auto written = kestro::testing::run(
      [](TlsServerStream& s, const std::string& text) -> asio::awaitable<error_code> {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), kAsTuple);
        s.shutdown_send();
        co_return ec;
      }(*pair.server, reply));
  ASSERT_FALSE(written);
  std::string got(reply.size(), '\0');
  error_code ec;
  asio::read(pair.client, asio::buffer(got), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(got, reply);
  char byte;
  pair.client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Bytes that arrived with the client's last handshake flight wait inside the TLS layer, not in
// the socket: a reader that waits for the socket first must be told they are there.
TEST(TlsServerStream, ReportsBufferedInputAndReadsItWithoutWaiting) {
  Pair pair;
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  asio::write(pair.client, asio::buffer(request));
  const auto got = kestro::testing::run(
      [](TlsServerStream& s, std::size_t size) -> asio::awaitable<std::string> {
        // Wait for the record, then read one byte: the rest is decrypted and pending.
        co_await s.socket().async_wait(tcp::socket::wait_read, asio::use_awaitable);
        std::string text(1, '\0');
        auto [ec, n] = co_await s.async_read_some(asio::buffer(text), kAsTuple);
        if (ec || !s.has_buffered_input()) co_return "";
        std::string rest(size - 1, '\0');
        error_code available_ec;
        rest.resize(s.read_available(asio::buffer(rest), available_ec));
        co_return available_ec ? "" : text + rest;
      }(*pair.server, request.size()));
  EXPECT_EQ(got, request);
  EXPECT_FALSE(pair.server->has_buffered_input());
  error_code ec;
  char byte;
  EXPECT_EQ(pair.server->read_available(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared
