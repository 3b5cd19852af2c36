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
  // A TLS stream has no plain transport to give up, and stays as it was.
  outcome.tls = !stream.release_plain_transport().has_value();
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

// Two hosts' pairs from one issuer, parsed as the cache parses them.
struct HostPair {
  std::string host;
  std::vector<std::string> chain;
  tls_decryption::TlsKeyPair pair;
};

struct TwoHosts {
  std::string ca_pem;
  std::vector<HostPair> hosts;
};

const TwoHosts& two_hosts() {
  static const TwoHosts* const hosts = [] {
    const kestro::testing::TestCa ca("Kestro Test Shared Issuer");
    auto* made = new TwoHosts{ca.certificate_pem(), {}};
    for (const char* host : {"a.tunnel.example", "b.tunnel.example"}) {
      const auto issued = ca.issue_server({host}, {});
      HostPair entry{host, test::pem_chain_to_der(issued.chain_pem), {}};
      entry.pair =
          test::tls_key_pair(entry.chain, test::pem_key_to_pkcs8_der(issued.private_key_pem));
      entry.pair.parsed =
          tls_decryption::ParsedKeyPair::parse(entry.pair.cert_chain, entry.pair.private_key.get());
      made->hosts.push_back(std::move(entry));
    }
    return made;
  }();
  return *hosts;
}

struct VerifiedTunnel {
  bool served = false;
  boost::system::error_code client_error;
  bool session_reused = false;
  std::vector<std::string> peer_chain_der;
  SSL_SESSION* session = nullptr;  // the client's, owned by the caller
};

// One tunnel to `host` presenting `pair`, whose client checks the chain against the issuer and
// the name, offers `offered` (when not null) for resumption and exchanges a few bytes.
VerifiedTunnel run_verified_tunnel(asio::ssl::context& client_context, const std::string& host,
                                   const tls_decryption::TlsKeyPair& pair, SSL_SESSION* offered) {
  auto& io = kestro::testing::test_runtime().io_context();
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::io_context client_io;
  asio::ssl::stream<tcp::socket> client(client_io, client_context);
  client.next_layer().connect(acceptor.local_endpoint());
  tcp::socket accepted(io);
  acceptor.accept(accepted);
  SSL_set1_host(client.native_handle(), host.c_str());
  SSL_set_tlsext_host_name(client.native_handle(), host.c_str());
  if (offered != nullptr) SSL_set_session(client.native_handle(), offered);
  auto client_run = std::async(std::launch::async, [&] {
    boost::system::error_code ec;
    client.handshake(asio::ssl::stream_base::client, ec);
    std::string reply(4, '\0');
    if (!ec) asio::write(client, asio::buffer(std::string("ping")), ec);
    if (!ec) asio::read(client, asio::buffer(reply), ec);
    return ec;
  });
  VerifiedTunnel tunnel;
  tunnel.served = kestro::testing::run(
      [](ProxyStream raw, const tls_decryption::TlsKeyPair& pair) -> asio::awaitable<bool> {
        auto decrypted = co_await TlsDecryptor().try_decrypt_stream(std::move(raw), pair);
        if (!decrypted) co_return false;
        std::string request(4, '\0');
        auto [ec, n] = co_await asio::async_read(*decrypted, asio::buffer(request),
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        co_await asio::async_write(*decrypted, asio::buffer(request), asio::use_awaitable);
        co_return true;
      }(ProxyStream(std::move(accepted)), pair));
  tunnel.client_error = client_run.get();
  tunnel.session_reused = SSL_session_reused(client.native_handle()) == 1;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.native_handle());
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    tunnel.peer_chain_der.push_back(test::to_der(sk_X509_value(chain, i)));
  }
  tunnel.session = SSL_get1_session(client.native_handle());
  return tunnel;
}

// One context serves every host: each tunnel must present its own host's chain, sign with its own
// key (the client checks both, and the name), and never resume a session that a client made with
// another host's tunnel.
TEST(TlsDecryptor, TunnelsToTwoHostsEachPresentTheirOwnChainAndKeyAndShareNoSession) {
  const auto& two = two_hosts();
  // The issuer that both chains carry is parsed once for both.
  ASSERT_TRUE(two.hosts[0].pair.parsed && two.hosts[1].pair.parsed);
  ASSERT_EQ(two.hosts[0].chain.size(), 2u);
  EXPECT_EQ(two.hosts[0].pair.parsed->chain()[1], two.hosts[1].pair.parsed->chain()[1]);
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    asio::ssl::context client_context(asio::ssl::context::tls_client);
    client_context.add_certificate_authority(asio::buffer(two.ca_pem));
    client_context.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_max_proto_version(client_context.native_handle(), version);
    SSL_CTX_set_session_cache_mode(client_context.native_handle(), SSL_SESS_CACHE_CLIENT);
    SSL_SESSION* offered = nullptr;
    for (const std::size_t host : {0, 1, 0, 1}) {
      const HostPair& target = two.hosts[host];
      SCOPED_TRACE(target.host);
      auto tunnel = run_verified_tunnel(client_context, target.host, target.pair, offered);
      if (offered != nullptr) SSL_SESSION_free(offered);
      offered = tunnel.session;
      EXPECT_TRUE(tunnel.served);
      EXPECT_FALSE(tunnel.client_error) << tunnel.client_error.message();
      EXPECT_EQ(tunnel.peer_chain_der, target.chain);
      EXPECT_FALSE(tunnel.session_reused);
    }
    if (offered != nullptr) SSL_SESSION_free(offered);
  }
}

// Decrypts while holding the only copy of the pair outside the connection.
asio::awaitable<core::Result<ProxyStream>> decrypt_holding(ProxyStream raw,
                                                           tls_decryption::TlsKeyPair pair) {
  co_return co_await TlsDecryptor().try_decrypt_stream(std::move(raw), pair);
}

// A pair may leave the cache while a tunnel's handshake holds it, and the tunnel's own copy may go
// once the handshake is done: the connection keeps what it presents, and serves on.
TEST(TlsDecryptor, APairThatLeftTheCacheStaysWithTheTunnelThatPresentsIt) {
  const auto& host = two_hosts().hosts[0];
  asio::io_context purge_io;  // never run
  const tls_decryption::KeyPairCache cache(purge_io.get_executor(), core::system_clock(),
                                           {1, tls_decryption::kKeyPairCacheMaxBytes});
  auto unparsed = host.pair;
  unparsed.parsed.reset();
  ASSERT_TRUE(kestro::testing::run(tls_decryption::cache_key_pair(cache, host.host, unparsed)));
  auto entry = kestro::testing::run(tls_decryption::get_cached_key_pair(host.host, cache));
  ASSERT_TRUE(entry && entry->value.parsed);
  tls_decryption::TlsKeyPair held = std::move(entry->value);
  entry.reset();
  const std::weak_ptr<const tls_decryption::ParsedKeyPair> watch = held.parsed;
  // Another host takes the cache's one place.
  ASSERT_TRUE(kestro::testing::run(
      tls_decryption::cache_key_pair(cache, "other.tunnel.example", two_hosts().hosts[1].pair)));
  ASSERT_FALSE(kestro::testing::run(tls_decryption::get_cached_key_pair(host.host, cache)));
  ASSERT_FALSE(watch.expired());

  auto& io = kestro::testing::test_runtime().io_context();
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client_socket(io);
  client_socket.connect(acceptor.local_endpoint());
  tcp::socket accepted(io);
  acceptor.accept(accepted);
  test::ClientOptions options;
  test::MemoryTlsClient client(options);
  auto client_run = std::async(std::launch::async,
                               [&] { return client.run(client_socket, client.client_hello()); });
  struct Served {
    std::optional<std::string> error;
    bool pair_gone_before_serving = false;
    std::string received;
  };
  const auto served =
      kestro::testing::run([](ProxyStream raw, tls_decryption::TlsKeyPair pair,
                              const std::weak_ptr<const tls_decryption::ParsedKeyPair>& watch)
                               -> asio::awaitable<Served> {
        Served out;
        auto decrypted = co_await decrypt_holding(std::move(raw), std::move(pair));
        if (!decrypted) {
          out.error = decrypted.error().message();
          co_return out;
        }
        out.pair_gone_before_serving = watch.expired();
        out.received.resize(4);
        auto [ec, n] = co_await asio::async_read(*decrypted, asio::buffer(out.received),
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) {
          out.error = "read: " + ec.message();
          co_return out;
        }
        co_await asio::async_write(*decrypted, asio::buffer(std::string(4, 'r')),
                                   asio::use_awaitable);
        co_return out;
      }(ProxyStream(std::move(accepted)), std::move(held), watch));
  const auto outcome = client_run.get();
  ASSERT_FALSE(served.error) << *served.error;
  EXPECT_TRUE(served.pair_gone_before_serving);
  EXPECT_EQ(served.received, options.request);
  ASSERT_TRUE(outcome.handshake_done) << outcome.error;
  EXPECT_EQ(outcome.peer_chain_der, host.chain);
  EXPECT_EQ(outcome.reply, "rrrr");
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
