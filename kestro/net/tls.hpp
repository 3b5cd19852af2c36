#pragma once

// TLS set-up shared by every outgoing connection. "The system's root certificates" are the ones
// OpenSSL's default verify paths name: the file of SSL_CERT_FILE (else the built-in default file)
// and the files of the directories in SSL_CERT_DIR when that is set. They are read as PEM text, so
// that an HTTP client and a gRPC channel (which takes roots only as PEM text) trust the same set.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kestro::net {

// The PEM text of the system's root certificates. Fails when SSL_CERT_FILE names a file that
// cannot be read; a missing default file gives no roots.
core::Result<std::string> system_root_pems();

// The system roots (unless `include_system_roots` is false) followed by each of `extra_pems`; each
// extra PEM must hold at least one certificate. The one source of roots for HTTP and gRPC.
core::Result<std::string> trusted_root_pems(const std::vector<std::string>& extra_pems = {},
                                            bool include_system_roots = true);

// Counts the certificates of a PEM text; fails on a block that does not parse.
core::Result<std::size_t> count_pem_certificates(std::string_view pem);

struct TlsClientSettings {
  bool use_system_roots = true;
  // Extra PEM texts of trusted root certificates.
  std::vector<std::string> extra_root_pems;
  // A client certificate chain and its key, both PEM, for mutual TLS.
  std::optional<std::string> client_certificate_chain_pem;
  std::optional<std::string> client_private_key_pem;
};

// A client context for TLS 1.2 and 1.3 that verifies peers against the configured roots. Host
// names are checked per connection (see configure_peer_verification in the HTTP client).
//
// The roots are read once per process into one X509_STORE per set of roots (system roots or
// not, and the extra PEMs by content), which every context with the same set shares. The system
// roots are indexed, and each is parsed when a verification first looks it up (LazyRoots); the
// extra roots are parsed. The system roots are read again when SSL_CERT_FILE, SSL_CERT_DIR or the
// default file changes. The first context of a set reads it (about a millisecond for a system
// bundle of 150 roots; parsing them all would take some 40 ms), and a concurrent first caller for
// the same set waits for that: on a runtime worker, use HttpClient::create_async or
// load_client_roots on the blocking pool first.
core::Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context(
    const TlsClientSettings& settings);

// The process's client context for the roots of `settings`, shared by every caller with the same
// roots (the HTTP clients and the control-plane channel): making a context costs about as much as
// a TLS handshake, and a context holds nothing of a connection. Its verification is that of
// make_client_tls_context; peer names, SNI and ALPN are set on each connection, and callers set
// nothing on the shared context. A context follows its roots: when they are read again (see
// above), the next caller gets a new context. With a client certificate in `settings` the
// context is the caller's own, as make_client_tls_context makes it. Parses and waits as
// make_client_tls_context does.
core::Result<std::shared_ptr<boost::asio::ssl::context>> shared_client_tls_context(
    const TlsClientSettings& settings);

// Parses the roots of `settings` now, unless done already, so that client contexts for them
// cost no parse; fails as make_client_tls_context would. Only the roots: the client certificate
// of `settings` plays no part.
core::Result<void> load_client_roots(const TlsClientSettings& settings = {});

// Whether the roots of `settings` are parsed, so that a context for them costs no parse or wait.
bool client_roots_ready(const TlsClientSettings& settings);

// A server context with a PEM certificate chain and key; with `client_ca_pem`, client
// certificates are required and verified against it.
core::Result<std::shared_ptr<boost::asio::ssl::context>> make_server_tls_context(
    std::string_view certificate_chain_pem, std::string_view private_key_pem,
    std::optional<std::string_view> client_ca_pem = std::nullopt);

// The OpenSSL error queue as one text ("" when empty); clears the queue.
std::string take_openssl_errors();

}  // namespace kestro::net
