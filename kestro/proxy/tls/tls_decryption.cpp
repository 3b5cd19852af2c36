#include "kestro/proxy/tls/tls_decryption.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "kestro/net/tls.hpp"

namespace kestro::proxy::tls {

namespace {

namespace asio = boost::asio;
using protocols::shared::ProxyStream;

constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

std::unique_ptr<X509, X509Free> parse_certificate(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

std::unique_ptr<EVP_PKEY, PkeyFree> parse_private_key(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return nullptr;
  return std::unique_ptr<EVP_PKEY, PkeyFree>(EVP_PKCS82PKEY(info.get()));
}

core::Error configuration_error(std::string text) {
  // The OpenSSL queue may name the key's type or the failing check; it never holds key bytes.
  const std::string detail = net::take_openssl_errors();
  if (!detail.empty()) text += ": " + detail;
  return core::Error(std::move(text));
}

// The one server context of every decrypted tunnel: each connection is given its host's chain and
// key. Every handshake is a full one: no session tickets, no session cache, so that no client can
// take a session of one host's tunnel to another's.
core::Result<CtxPtr> make_server_context() {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return core::unexpected(configuration_error("TLS server context cannot be created"));
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(c, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1 || SSL_CTX_set1_groups_list(c, kGroups) != 1 ||
      SSL_CTX_set_num_tickets(c, 0) != 1) {
    return core::unexpected(configuration_error("TLS server settings not accepted"));
  }
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // An idle tunnel keeps no record buffers; the chain goes out exactly as given.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  return ctx;
}

const core::Result<CtxPtr>& server_context() {
  // Made on first use and kept for the life of the process (a failure as well: the settings are
  // fixed, so a second attempt would fail alike).
  static const core::Result<CtxPtr>* const context =
      new core::Result<CtxPtr>(make_server_context());
  return *context;
}

// Gives `ssl` the key pair's chain and key one by one, parsing what is not parsed yet: the first
// part that fails says why.
core::Result<void> use_key_pair_in_parts(SSL* ssl, const tls_decryption::TlsKeyPair& key_pair) {
  const auto* parsed = key_pair.parsed.get();
  const std::size_t count = parsed ? parsed->chain().size() : key_pair.cert_chain.size();
  if (count == 0) return core::fail("invalid TLS certificate chain: it is empty");
  for (std::size_t i = 0; i < count; ++i) {
    std::unique_ptr<X509, X509Free> parsed_here;
    X509* cert = nullptr;
    if (parsed) {
      cert = parsed->chain()[i].get();
    } else {
      parsed_here = parse_certificate(key_pair.cert_chain[i]);
      cert = parsed_here.get();
    }
    if (cert == nullptr) {
      return core::unexpected(configuration_error("invalid TLS certificate chain: certificate " +
                                                  std::to_string(i) + " is not a DER certificate"));
    }
    const int ok =
        i == 0 ? SSL_use_certificate(ssl, cert) : static_cast<int>(SSL_add1_chain_cert(ssl, cert));
    if (ok != 1) {
      return core::unexpected(
          configuration_error("TLS certificate " + std::to_string(i) + " not accepted"));
    }
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key_parsed_here;
  EVP_PKEY* key = parsed ? parsed->private_key() : nullptr;
  if (key == nullptr && key_pair.private_key) {
    key_parsed_here = parse_private_key(key_pair.private_key->der());
    key = key_parsed_here.get();
  }
  if (key == nullptr) {
    return core::unexpected(configuration_error("invalid TLS private key: not a PKCS#8 DER key"));
  }
  if (SSL_use_PrivateKey(ssl, key) != 1 || SSL_check_private_key(ssl) != 1) {
    return core::unexpected(configuration_error("TLS private key not accepted"));
  }
  return {};
}

// Gives `ssl` the key pair's chain and key. A parsed pair goes in with one call, which makes the
// same checks as the parts (each certificate against the security level, the key against the
// leaf); only when it is refused do the parts run, to tell which one is at fault.
core::Result<void> use_key_pair(SSL* ssl, const tls_decryption::TlsKeyPair& key_pair) {
  if (const auto* parsed = key_pair.parsed.get()) {
    ERR_clear_error();
    if (SSL_use_cert_and_key(ssl, parsed->leaf(), parsed->private_key(), parsed->intermediates(),
                             1) == 1) {
      return {};
    }
    ERR_clear_error();
  }
  return use_key_pair_in_parts(ssl, key_pair);
}

// Ends a handshake that is still waiting for the client at `deadline`. Cancelling the socket's
// waits completes the handshake at once even where a cancellation request would not reach it.
asio::awaitable<void> expire_handshake(core::Clock& clock, core::Clock::SteadyTime deadline,
                                       protocols::shared::TlsServerStream& tls) {
  co_await clock.sleep_until(deadline);
  boost::system::error_code ignored;
  tls.socket().cancel(ignored);
}

}  // namespace

asio::awaitable<core::Result<ProxyStream>> TlsDecryptor::try_decrypt_stream(
    ProxyStream stream, const tls_decryption::TlsKeyPair& key_pair) const {
  const auto& ctx = server_context();
  if (!ctx) {
    stream.close();
    co_return core::fail(ctx.error().message());
  }
  ERR_clear_error();
  protocols::shared::SslPtr ssl(SSL_new(ctx->get()));
  if (!ssl) {
    stream.close();
    co_return core::unexpected(configuration_error("TLS connection cannot be created"));
  }
  if (auto used = use_key_pair(ssl.get(), key_pair); !used) {
    stream.close();
    co_return core::unexpected(std::move(used).error());
  }
  auto transport = stream.release_plain_transport();
  if (!transport) {
    stream.close();
    co_return core::fail("a decrypted stream cannot be decrypted once more");
  }
  // What was read ahead of the connection is the start of the ClientHello.
  auto tls = ProxyStream::TlsServer::create(std::move(transport->socket), std::move(ssl),
                                            std::move(transport->read_ahead));
  if (!tls) co_return core::fail(std::move(tls).error().message());

  const auto timeout = handshake_timeout_secs_
                           ? core::representable_timeout(*handshake_timeout_secs_)
                           : std::nullopt;
  boost::system::error_code ec;
  if (timeout) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = clock_->steady_now() + *timeout;
    auto raced = co_await ((*tls)->async_handshake(asio::as_tuple(asio::use_awaitable)) ||
                           expire_handshake(*clock_, deadline, **tls));
    if (raced.index() == 1) {
      boost::system::error_code ignored;
      (*tls)->socket().close(ignored);
      co_return core::fail(
          fmt::format("TLS handshake timed out after {} seconds", *handshake_timeout_secs_));
    }
    ec = std::get<0>(std::get<0>(raced));
  } else {
    std::tie(ec) = co_await (*tls)->async_handshake(asio::as_tuple(asio::use_awaitable));
  }
  if (ec) {
    boost::system::error_code ignored;
    (*tls)->socket().close(ignored);
    co_return core::fail("TLS handshake failed: " + ec.message());
  }
  ProxyStream decrypted(std::move(*tls));
  decrypted.hold_with_connection(std::move(transport->guard));
  co_return std::move(decrypted);
}

}  // namespace kestro::proxy::tls
