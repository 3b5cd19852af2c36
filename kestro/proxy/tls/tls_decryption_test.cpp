#include "kestro/proxy/tls/tls_decryption.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy/tls/tls_decryption_mocks.hpp"
#include "kestro/testing/proxy/tls/tls_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using protocols::shared::ProxyStream;
using ::testing::HasSubstr;

static_assert(!std::is_abstract_v<MockTlsDecryption>, "the double overrides every operation");

struct KeyPair {
  std::vector<std::string> chain;
  std::string key;
};

const KeyPair& tunnel_key_pair() {
  static const KeyPair pair = [] {
    const kestro::testing::TestCa ca("Kestro Test Tunnel CA");
    const auto issued = ca.issue_server({"tunnel.example"}, {});
    return KeyPair{test::pem_chain_to_der(issued.chain_pem),
                   test::pem_key_to_pkcs8_der(issued.private_key_pem)};
  }();
  return pair;
}

struct ServerOutcome {
  std::optional<std::string> error;
  bool tls = false;
  std::string received;
};

// What the proxy side of a tunnel does: decrypt, wait for the request as the HTTP server does
// (readiness first), answer it.
asio::awaitable<ServerOutcome> serve(ProxyStream raw, const KeyPair& pair, std::size_t request_size,
                                     std::string reply, TlsDecryptor decryptor = TlsDecryptor()) {
  using namespace asio::experimental::awaitable_operators;
  ServerOutcome outcome;
  // A handshake that stalls is given up, which closes the connection and so ends the client too.
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
  const auto key_pair = test::tls_key_pair(pair.chain, pair.key);
  auto attempt = co_await (decryptor.try_decrypt_stream(std::move(raw), key_pair) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (attempt.index() != 0) {
    outcome.error = "the handshake stalled";
    co_return outcome;
  }
  auto& decrypted = std::get<0>(attempt);
  if (!decrypted) {
    outcome.error = decrypted.error().message();
    co_return outcome;
  }
  ProxyStream& stream = *decrypted;
  outcome.tls = stream.is_tls();
  limit.expires_after(std::chrono::seconds(10));
  auto waited =
      co_await (stream.wait_readable() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (waited.index() != 0) {
    outcome.error = "the request never became readable";
    co_return outcome;
  }
  outcome.received.resize(request_size);
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(outcome.received),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) {
    outcome.error = "read: " + ec.message();
    co_return outcome;
  }
  co_await asio::async_write(stream, asio::buffer(reply), asio::use_awaitable);
  co_return outcome;
}

struct Exchange {
  ServerOutcome server;
  test::ClientOutcome client;
  // What the client saw on its connection after the server was done with it.
  bool client_connection_closed = false;
};

// One tunnel on a loopback connection. The first `read_ahead` bytes of the ClientHello reach the
// server as bytes read ahead of its stream; the rest travel over the connection.
Exchange run_exchange(const test::ClientOptions& options, const KeyPair& pair,
                      std::size_t read_ahead = 0, TlsDecryptor decryptor = TlsDecryptor()) {
  auto& io = kestro::testing::test_runtime().io_context();
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client_socket(io);
  client_socket.connect(acceptor.local_endpoint());
  tcp::socket accepted(io);
  acceptor.accept(accepted);

  test::MemoryTlsClient client(options);
  const std::string& hello = client.client_hello();
  read_ahead = std::min(read_ahead, hello.size());
  ProxyStream raw(std::move(accepted));
  raw.push_front(std::string_view(hello).substr(0, read_ahead));

  auto client_run = std::async(std::launch::async,
                               [&] { return client.run(client_socket, hello.substr(read_ahead)); });
  Exchange exchange;
  exchange.server =
      kestro::testing::run(serve(std::move(raw), pair, options.request.size(),
                                 std::string(options.reply_size, 'r'), std::move(decryptor)));
  exchange.client = client_run.get();
  if (exchange.server.error) {
    // The server dropped its stream: the client's side ends.
    char byte;
    boost::system::error_code ec;
    while (!ec) client_socket.read_some(asio::buffer(&byte, 1), ec);
    exchange.client_connection_closed =
        ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  return exchange;
}

void expect_exchanged(const Exchange& exchange, const test::ClientOptions& options) {
  ASSERT_FALSE(exchange.server.error) << *exchange.server.error;
  ASSERT_TRUE(exchange.client.handshake_done) << exchange.client.error;
  EXPECT_TRUE(exchange.server.tls);
  EXPECT_EQ(exchange.server.received, options.request);
  EXPECT_EQ(exchange.client.reply, std::string(options.reply_size, 'r'));
}

struct VersionCase {
  const char* name;
  int version;
};

class Versions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Versions, HandshakeAndBytesBothWaysWithTheChainInOrder) {
  test::ClientOptions options;
  options.min_version = options.max_version = GetParam().version;
  options.request = "GET / HTTP/1.1\r\nHost: tunnel.example\r\n\r\n";
  options.reply_size = 70000;  // more than one record
  const auto exchange = run_exchange(options, tunnel_key_pair());
  expect_exchanged(exchange, options);
  EXPECT_EQ(exchange.client.version, GetParam().version);
  EXPECT_EQ(exchange.client.peer_chain_der, tunnel_key_pair().chain);
}

INSTANTIATE_TEST_SUITE_P(Tls, Versions,
                         ::testing::Values(VersionCase{"Tls13", TLS1_3_VERSION},
                                           VersionCase{"Tls12", TLS1_2_VERSION}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsDecryptor, AClientOfferingOnlyTls11IsRefusedAndItsConnectionClosed) {
  test::ClientOptions options;
  options.min_version = TLS1_VERSION;
  options.max_version = TLS1_1_VERSION;
  const auto exchange = run_exchange(options, tunnel_key_pair());
  ASSERT_TRUE(exchange.server.error);
  EXPECT_THAT(*exchange.server.error, HasSubstr("TLS handshake failed: unsupported protocol"));
  EXPECT_FALSE(exchange.client.handshake_done);
  EXPECT_TRUE(exchange.client_connection_closed);
}

TEST(TlsDecryptor, AnotherServerNameGetsTheTunnelsCertificate) {
  test::ClientOptions options;
  options.server_name = "somewhere-else.example";
  const auto exchange = run_exchange(options, tunnel_key_pair());
  expect_exchanged(exchange, options);
  EXPECT_EQ(exchange.client.peer_chain_der, tunnel_key_pair().chain);
}

TEST(TlsDecryptor, AClientOfferingH2GetsNoApplicationProtocol) {
  test::ClientOptions options;
  options.alpn = std::string("\x02h2\x08http/1.1", 12);
  const auto exchange = run_exchange(options, tunnel_key_pair());
  expect_exchanged(exchange, options);
  EXPECT_EQ(exchange.client.alpn, "");
}

// The HTTP server may have read the ClientHello, whole or in part, behind the CONNECT request.
TEST(TlsDecryptor, HandshakeUsesTheClientHelloBytesReadAheadOfTheStream) {
  for (const std::size_t read_ahead :
       {std::size_t{1}, std::size_t{5}, std::size_t{100}, std::size_t{100000} /* all of it */}) {
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      SCOPED_TRACE(::testing::Message() << read_ahead << " bytes ahead, version " << version);
      test::ClientOptions options;
      options.max_version = version;
      const auto exchange = run_exchange(options, tunnel_key_pair(), read_ahead);
      expect_exchanged(exchange, options);
    }
  }
}

TEST(TlsDecryptor, AChainOrKeyThatIsNotAcceptedFailsAndClosesTheStream) {
  const KeyPair& good = tunnel_key_pair();
  const kestro::testing::TestCa other_ca("Kestro Other CA");
  const std::string other_key =
      test::pem_key_to_pkcs8_der(other_ca.issue_server({"tunnel.example"}, {}).private_key_pem);
  struct Case {
    const char* name;
    KeyPair pair;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty chain", {{}, good.key}, "invalid TLS certificate chain: it is empty"},
      {"garbage certificate", {{"not DER"}, good.key}, "invalid TLS certificate chain"},
      {"garbage key", {good.chain, "not DER"}, "invalid TLS private key"},
      {"key of another certificate", {good.chain, other_key}, "TLS private key not accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exchange = run_exchange({}, c.pair);
    ASSERT_TRUE(exchange.server.error);
    EXPECT_THAT(*exchange.server.error, HasSubstr(c.error));
    EXPECT_FALSE(exchange.client.handshake_done);
    EXPECT_TRUE(exchange.client_connection_closed);
  }
}

// Tunnels to one host share the TLS context of its key pair; each handshake must still be a full
// one, as with a context of its own: a client that offers the session of an earlier tunnel does
// not resume it.
TEST(TlsDecryptor, TunnelsSharingAKeyPairNeverResumeASession) {
  const auto key_pair = test::tls_key_pair(tunnel_key_pair().chain, tunnel_key_pair().key);
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    asio::ssl::context client_context(asio::ssl::context::tls_client);
    SSL_CTX_set_max_proto_version(client_context.native_handle(), version);
    SSL_CTX_set_session_cache_mode(client_context.native_handle(), SSL_SESS_CACHE_CLIENT);
    SSL_SESSION* offered = nullptr;
    for (int round = 0; round < 2; ++round) {
      auto& io = kestro::testing::test_runtime().io_context();
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      asio::io_context client_io;
      asio::ssl::stream<tcp::socket> client(client_io, client_context);
      client.next_layer().connect(acceptor.local_endpoint());
      tcp::socket accepted(io);
      acceptor.accept(accepted);
      if (offered != nullptr) SSL_set_session(client.native_handle(), offered);
      auto client_run = std::async(std::launch::async, [&] {
        boost::system::error_code ec;
        client.handshake(asio::ssl::stream_base::client, ec);
        std::string reply(4, '\0');
        if (!ec) asio::write(client, asio::buffer(std::string("ping")), ec);
        // TLS 1.3 would deliver any ticket with the first records after the handshake.
        if (!ec) asio::read(client, asio::buffer(reply), ec);
        return ec;
      });
      const auto outcome = kestro::testing::run(
          [](ProxyStream raw, const tls_decryption::TlsKeyPair& pair) -> asio::awaitable<bool> {
            auto decrypted = co_await TlsDecryptor().try_decrypt_stream(std::move(raw), pair);
            if (!decrypted) co_return false;
            std::string request(4, '\0');
            auto [ec, n] = co_await asio::async_read(*decrypted, asio::buffer(request),
                                                     asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            co_await asio::async_write(*decrypted, asio::buffer(request), asio::use_awaitable);
            co_return true;
          }(ProxyStream(std::move(accepted)), key_pair));
      ASSERT_TRUE(outcome);
      ASSERT_FALSE(client_run.get());
      EXPECT_EQ(SSL_session_reused(client.native_handle()), 0);
      if (offered != nullptr) SSL_SESSION_free(offered);
      offered = SSL_get1_session(client.native_handle());
    }
    if (offered != nullptr) SSL_SESSION_free(offered);
  }
}

// The deadline of a handshake lies ahead of it: one too far to represent must not wrap around
// into the past and end the handshake before it starts.
TEST(TlsDecryptor, AHandshakeTimeOutNotYetReachedLetsTheHandshakeFinish) {
  for (const std::uint64_t seconds :
       {std::uint64_t{1}, std::uint64_t{3600}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(seconds);
    const auto clock = std::make_shared<core::ManualClock>();
    test::ClientOptions options;
    const auto exchange = run_exchange(options, tunnel_key_pair(), 0, TlsDecryptor(seconds, clock));
    expect_exchanged(exchange, options);
    clock->drop_sleepers();
  }
}

TEST(TlsDecryptor, AClientThatIsNotTlsFailsTheHandshake) {
  auto& io = kestro::testing::test_runtime().io_context();
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted(io);
  acceptor.accept(accepted);
  ProxyStream raw(std::move(accepted));
  raw.push_front("GET / HTTP/1.1\r\n");
  client.shutdown(tcp::socket::shutdown_send);
  const auto outcome = kestro::testing::run(serve(std::move(raw), tunnel_key_pair(), 1, ""));
  ASSERT_TRUE(outcome.error);
  EXPECT_THAT(*outcome.error, HasSubstr("TLS handshake failed: "));
}

}  // namespace
}  // namespace kestro::proxy::tls
