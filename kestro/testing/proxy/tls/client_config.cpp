#include "kestro/testing/proxy/tls/client_config.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <exception>

#include "kestro/net/tls.hpp"

namespace kestro::proxy::tls {

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

}  // namespace

core::Result<std::shared_ptr<boost::asio::ssl::context>> build_client_tls_config(
    const std::vector<std::string>& trusted_roots_der, bool skip_verification) {
  if (skip_verification) {
    return core::fail(
        "Skipping server certificate verification is not supported: a TLS client always verifies "
        "the server's certificate chain");
  }
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return core::fail("cannot create a root store: " + net::take_openssl_errors());
  for (std::size_t i = 0; i < trusted_roots_der.size(); ++i) {
    const std::string& der = trusted_roots_der[i];
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> root(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!root || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
      net::take_openssl_errors();
      return core::fail("trusted root " + std::to_string(i) + " is not a DER certificate");
    }
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) {
      return core::fail("cannot trust root " + std::to_string(i) + ": " +
                        net::take_openssl_errors());
    }
  }
  try {
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      return core::fail("cannot set the TLS versions: " + net::take_openssl_errors());
    }
    // The context owns the store from here on.
    SSL_CTX_set_cert_store(ctx, store.release());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return context;
  } catch (const std::exception& error) {
    return core::fail(std::string("cannot create a TLS client context: ") + error.what());
  }
}

}  // namespace kestro::proxy::tls
