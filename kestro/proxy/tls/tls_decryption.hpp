#pragma once

// Terminating the TLS that a client workload speaks inside a CONNECT tunnel, so that the tunnel's
// requests can be served as HTTP like those of a plain connection.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestro/core/clock.hpp"
#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/tls_decryption/key_pairs.hpp"

namespace kestro::proxy::tls {

class TlsDecryption {
 public:
  virtual ~TlsDecryption() = default;

  // Runs the server side of a TLS handshake on `stream` (bytes pushed in front of it, such as a
  // ClientHello already read by the HTTP server, take part in the handshake) and gives back the
  // decrypted stream: reading it yields the client's plaintext, writing it sends TLS records.
  // `key_pair` gives the certificate chain to present, leaf first, and the leaf's PKCS#8 private
  // key; it is only read, and must stay valid until the returned awaitable completes. The stream
  // is consumed either way; on failure it is closed and the error's message says what failed.
  virtual boost::asio::awaitable<core::Result<protocols::shared::ProxyStream>> try_decrypt_stream(
      protocols::shared::ProxyStream stream, const tls_decryption::TlsKeyPair& key_pair) const = 0;
};

// The production decryption: TLS 1.2 and 1.3, AEAD suites with forward secrecy, the groups
// X25519, P-256 and P-384, no client certificate, no ALPN (the decrypted stream is served as
// HTTP/1.1), the same certificate whatever server name the client indicates, and a full handshake
// every time. One TLS context serves every tunnel; each connection is given its key pair's parsed
// chain and key (tls_decryption::ParsedKeyPair, or its DER forms parsed for this handshake alone
// when the pair has none), and holds them until it ends.
class TlsDecryptor final : public TlsDecryption {
 public:
  // A handshake still unfinished `handshake_timeout_secs` seconds (on `clock`) after it began
  // fails with "TLS handshake timed out after N seconds" and closes the stream, so a client that
  // stalls cannot hold a tunnel. None, or a time-out too long to represent, never expires.
  explicit TlsDecryptor(std::optional<std::uint64_t> handshake_timeout_secs = std::nullopt,
                        std::shared_ptr<core::Clock> clock = core::system_clock())
      : handshake_timeout_secs_(handshake_timeout_secs), clock_(std::move(clock)) {}

  boost::asio::awaitable<core::Result<protocols::shared::ProxyStream>> try_decrypt_stream(
      protocols::shared::ProxyStream stream,
      const tls_decryption::TlsKeyPair& key_pair) const override;

 private:
  std::optional<std::uint64_t> handshake_timeout_secs_;
  std::shared_ptr<core::Clock> clock_;
};

}  // namespace kestro::proxy::tls
