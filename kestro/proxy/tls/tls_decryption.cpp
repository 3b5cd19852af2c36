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
#include <mutex>
#include <tuple>
#include <unordered_map>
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

core::Result<CtxPtr> fail_configuration(std::string text) {
  // The OpenSSL queue may name the key's type or the failing check; it never holds key bytes.
  const std::string detail = net::take_openssl_errors();
  if (!detail.empty()) text += ": " + detail;
  return core::fail(std::move(text));
}

// The server context of one key pair, shared by the tunnels that present it. Every handshake is
// a full one, as if its context were new: no session tickets, no session cache.
core::Result<CtxPtr> make_server_context(const tls_decryption::TlsKeyPair& key_pair) {
  const auto& cert_chain_der = key_pair.cert_chain;
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail_configuration("TLS server context cannot be created");
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(c, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1 || SSL_CTX_set1_groups_list(c, kGroups) != 1 ||
      SSL_CTX_set_num_tickets(c, 0) != 1) {
    return fail_configuration("TLS server settings not accepted");
  }
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // An idle tunnel keeps no record buffers; the chain goes out exactly as given.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);

  if (cert_chain_der.empty()) return core::fail("invalid TLS certificate chain: it is empty");
  for (std::size_t i = 0; i < cert_chain_der.size(); ++i) {
    auto cert = parse_certificate(cert_chain_der[i]);
    if (!cert) {
      return fail_configuration("invalid TLS certificate chain: certificate " + std::to_string(i) +
                                " is not a DER certificate");
    }
    const int ok = i == 0 ? SSL_CTX_use_certificate(c, cert.get())
                          : static_cast<int>(SSL_CTX_add1_chain_cert(c, cert.get()));
    if (ok != 1) {
      return fail_configuration("TLS certificate " + std::to_string(i) + " not accepted");
    }
  }
  auto key = key_pair.private_key ? parse_private_key(key_pair.private_key->der()) : nullptr;
  if (!key) return fail_configuration("invalid TLS private key: not a PKCS#8 DER key");
  if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return fail_configuration("TLS private key not accepted");
  }
  return ctx;
}

// Building a context costs more than a handshake with a cached key pair, and each context holds
// its own copy of the chain and key; tunnels to one host therefore share the context of its key
// pair for as long as that key pair lives (the key-pair cache holds it).
class ServerContexts {
 public:
  core::Result<CtxPtr> context_for(const tls_decryption::TlsKeyPair& key_pair) {
    const auto* key = key_pair.private_key.get();
    {
      std::lock_guard lock(mutex_);
      drop_dead_entries();
      if (auto it = entries_.find(key); it != entries_.end() &&
                                        it->second.key.lock().get() == key &&
                                        it->second.chain == key_pair.cert_chain) {
        SSL_CTX_up_ref(it->second.context.get());
        return CtxPtr(it->second.context.get());
      }
    }
    auto made = make_server_context(key_pair);
    if (!made || key == nullptr) return made;
    SSL_CTX_up_ref(made->get());
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(
        key, Entry{key_pair.private_key, key_pair.cert_chain, CtxPtr(made->get())});
    return made;
  }

 private:
  struct Entry {
    std::weak_ptr<const tls_decryption::PrivateKeyDer> key;
    std::vector<tls_decryption::CertificateDer> chain;
    CtxPtr context;
  };

  void drop_dead_entries() {
    std::erase_if(entries_, [](const auto& entry) { return entry.second.key.expired(); });
  }

  std::mutex mutex_;
  std::unordered_map<const tls_decryption::PrivateKeyDer*, Entry> entries_;
};

ServerContexts& server_contexts() {
  static ServerContexts* const contexts = new ServerContexts();
  return *contexts;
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
  auto ctx = server_contexts().context_for(key_pair);
  if (!ctx) {
    stream.close();
    co_return core::fail(std::move(ctx).error().message());
  }
  auto transport = stream.release_plain_transport();
  if (!transport) {
    stream.close();
    co_return core::fail("a decrypted stream cannot be decrypted once more");
  }
  // What was read ahead of the connection is the start of the ClientHello.
  auto tls = ProxyStream::TlsServer::create(std::move(transport->socket), ctx->get(),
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
