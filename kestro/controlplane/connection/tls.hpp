#pragma once

// Which certificate authorities the agent trusts toward the control plane: the TLS settings of
// the gRPC channel, and PEM files of extra root certificates for the HTTPS client. Neither loader
// parses a certificate; the TLS layer does when the settings are applied.

#include <optional>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::controlplane::connection {

// TLS settings of the control-plane gRPC channel. Beyond these fields they are fixed: no client
// certificate, the server name taken from the channel's URL, HTTP/2 only through ALPN, no key log.
struct ClientTlsConfig {
  // Trust the system's root certificates.
  bool with_native_roots = true;
  // Further trusted CA certificates, each a PEM text.
  std::vector<std::string> additional_ca_pems;

  // The PEM text of every trusted root, as the gRPC channel takes it: the system's roots (as the
  // HTTP client reads them) followed by the additional certificates. Fails on an unreadable
  // system bundle or an additional text that holds no certificate.
  core::Result<std::string> root_pems() const;

  friend bool operator==(const ClientTlsConfig&, const ClientTlsConfig&) = default;
};

// The channel's settings: the system's roots, plus the whole text of the file at `path` as one
// more CA certificate when a path is given. A file that cannot be opened stops the process with
// "Error reading key at <path>"; one that cannot be read or is not UTF-8 with
// "Could not read <path>" (both are set-up failures).
ClientTlsConfig client_tls_config(const std::optional<std::string>& path);

// An extra root certificate for the HTTPS client, kept as the file's bytes.
struct PemRootCertificate {
  std::string pem;
};

// Reads the PEM file at `path`. Fails with the system's error text when the file cannot be
// opened, and with "Failed to read file: <reason>" when it cannot be read.
core::Result<PemRootCertificate> load_pem_file(const std::string& path);

}  // namespace kestro::controlplane::connection
