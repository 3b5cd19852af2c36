#include "kestro/testing/proxy/tls/client_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <future>
#include <string>
#include <vector>

#include "kestro/proxy/tls/tls_decryption.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy/tls/tls_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;

TEST(BuildClientTlsConfig, RefusesToSkipVerification) {
  const auto config = build_client_tls_config({}, true);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(),
            "Skipping server certificate verification is not supported: a TLS client always "
            "verifies the server's certificate chain");
}

TEST(BuildClientTlsConfig, RefusesARootThatIsNotACertificate) {
  const auto config = build_client_tls_config({"not DER"}, false);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(), "trusted root 0 is not a DER certificate");
}

asio::awaitable<bool> serve(protocols::shared::ProxyStream stream,
                            const std::vector<std::string>& chain, const std::string& key) {
  const TlsDecryptor decryptor;
  const auto key_pair = test::tls_key_pair(chain, key);
  auto decrypted = co_await decryptor.try_decrypt_stream(std::move(stream), key_pair);
  co_return decrypted.has_value();
}

// A client with the configuration against a real TLS server presenting `server`'s chain; the
// client's handshake error ("" on success).
std::string handshake(const std::vector<std::string>& trusted_roots,
                      const kestro::testing::IssuedCertificate& server) {
  auto config = build_client_tls_config(trusted_roots, false);
  EXPECT_TRUE(config.has_value()) << config.error().message();
  auto& io = kestro::testing::test_runtime().io_context();
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client_socket(io);
  client_socket.connect(acceptor.local_endpoint());
  tcp::socket accepted(io);
  acceptor.accept(accepted);

  auto client = std::async(std::launch::async, [&] {
    asio::ssl::stream<tcp::socket&> tls(client_socket, **config);
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::client, ec);
    client_socket.close();
    return ec;
  });
  const std::vector<std::string> chain = test::pem_chain_to_der(server.chain_pem);
  const std::string key = test::pem_key_to_pkcs8_der(server.private_key_pem);
  const bool served =
      kestro::testing::run(serve(protocols::shared::ProxyStream(std::move(accepted)), chain, key));
  const auto ec = client.get();
  EXPECT_EQ(served, !ec);
  return ec ? ec.message() : "";
}

TEST(BuildClientTlsConfig, VerifiesTheServerAgainstExactlyTheGivenRoots) {
  const kestro::testing::TestCa ca("Kestro Trusted CA");
  const kestro::testing::TestCa stranger("Kestro Untrusted CA");
  const auto trusted_root = test::pem_chain_to_der(ca.certificate_pem());
  const auto server = ca.issue_server({"server.example"}, {"127.0.0.1"});
  const auto untrusted_server = stranger.issue_server({"server.example"}, {"127.0.0.1"});

  EXPECT_EQ(handshake(trusted_root, server), "");
  EXPECT_THAT(handshake(trusted_root, untrusted_server), HasSubstr("certificate verify failed"));
  EXPECT_THAT(handshake({}, server), HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace kestro::proxy::tls
