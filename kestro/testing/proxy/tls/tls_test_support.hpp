#pragma once

// Test-only helpers of the TLS tests: DER forms of the test CA's PEM output, and a TLS client
// whose every byte on the wire is under the test's control.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestro/proxy/tls_decryption/key_pairs.hpp"

namespace kestro::proxy::tls::test {

inline std::string to_der(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) throw std::runtime_error("i2d_X509");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// The certificates of a PEM text, in order.
inline std::vector<std::string> pem_chain_to_der(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::vector<std::string> chain;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    chain.push_back(to_der(cert));
    X509_free(cert);
  }
  ERR_clear_error();
  return chain;
}

// The key pair that the decryption takes, from DER texts.
inline tls_decryption::TlsKeyPair tls_key_pair(const std::vector<std::string>& chain_der,
                                               const std::string& key_der) {
  tls_decryption::TlsKeyPair pair;
  for (const auto& der : chain_der) pair.cert_chain.emplace_back(der.begin(), der.end());
  pair.private_key = std::make_shared<const tls_decryption::PrivateKeyDer>(
      std::vector<std::uint8_t>(key_der.begin(), key_der.end()));
  return pair;
}

inline std::string pem_key_to_pkcs8_der(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) throw std::runtime_error("PEM_read_bio_PrivateKey");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return der;
}

struct ClientOptions {
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  // Sent as the server name when not empty.
  std::string server_name;
  // Offered by ALPN (wire form) when not empty.
  std::string alpn;
  // Written right behind the handshake; with TLS 1.3 it leaves in the same segment as the
  // client's Finished.
  std::string request = "ping";
  std::size_t reply_size = 4;
};

struct ClientOutcome {
  bool handshake_done = false;
  std::string error;
  int version = 0;
  std::string alpn;
  std::vector<std::string> peer_chain_der;
  std::string reply;
};

// A TLS client over memory buffers: the test decides which of its bytes travel over the
// connection and which reach the server some other way (as bytes read ahead of the connection).
class MemoryTlsClient {
 public:
  explicit MemoryTlsClient(const ClientOptions& options) : options_(options) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Old versions must be able to leave this client for the server to refuse them.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx_, options.min_version);
    SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    if (!options.server_name.empty()) SSL_set_tlsext_host_name(ssl_, options.server_name.c_str());
    if (!options.alpn.empty()) {
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                          static_cast<unsigned>(options.alpn.size()));
    }
    SSL_do_handshake(ssl_);
    client_hello_ = take_output();
  }
  ~MemoryTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  MemoryTlsClient(const MemoryTlsClient&) = delete;
  MemoryTlsClient& operator=(const MemoryTlsClient&) = delete;

  const std::string& client_hello() const { return client_hello_; }

  // Blocking: sends `first_bytes` (what of the ClientHello the server does not have yet), then
  // completes the handshake, sends the request and reads the reply over `socket`.
  ClientOutcome run(boost::asio::ip::tcp::socket& socket, const std::string& first_bytes) {
    ClientOutcome outcome;
    boost::system::error_code ec;
    if (!first_bytes.empty()) boost::asio::write(socket, boost::asio::buffer(first_bytes), ec);
    while (!ec) {
      const int r = SSL_do_handshake(ssl_);
      if (r == 1) break;
      const int error = SSL_get_error(ssl_, r);
      flush(socket, ec);
      if (error != SSL_ERROR_WANT_READ) {
        outcome.error = "client: " + openssl_errors();
        return outcome;
      }
      if (!ec) receive(socket, ec);
    }
    if (ec) {
      outcome.error = "connection: " + ec.message();
      return outcome;
    }
    outcome.handshake_done = true;
    outcome.version = SSL_version(ssl_);
    const unsigned char* alpn = nullptr;
    unsigned alpn_size = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_size);
    outcome.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_size);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      outcome.peer_chain_der.push_back(to_der(sk_X509_value(chain, i)));
    }
    SSL_write(ssl_, options_.request.data(), static_cast<int>(options_.request.size()));
    flush(socket, ec);
    char chunk[256];
    while (!ec && outcome.reply.size() < options_.reply_size) {
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        outcome.reply.append(chunk, static_cast<std::size_t>(n));
      } else if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) {
        receive(socket, ec);
      } else {
        outcome.error = "client read: " + openssl_errors();
        return outcome;
      }
    }
    if (ec) outcome.error = "connection: " + ec.message();
    return outcome;
  }

 private:
  static std::string openssl_errors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      text += buffer;
      text += ";";
    }
    return text;
  }
  std::string take_output() {
    std::string bytes;
    char chunk[4096];
    int n = 0;
    while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0)
      bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
  }
  void flush(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
    const std::string bytes = take_output();
    if (!bytes.empty()) boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  }
  void receive(boost::asio::ip::tcp::socket& socket, boost::system::error_code& ec) {
    char chunk[4096];
    const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
    if (n > 0) BIO_write(in_, chunk, static_cast<int>(n));
  }

  ClientOptions options_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string client_hello_;
};

}  // namespace kestro::proxy::tls::test
