#pragma once

// A certificate authority made at test time (EC P-256 keys, SHA-256 signatures) that issues
// server and client certificates, so TLS tests run a real handshake without any file of keys in
// the repository and without touching the machine's trust store.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::testing {

struct IssuedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
  // The leaf followed by the issuing CA, as a server presents it.
  std::string chain_pem;
};

class TestCa {
 public:
  explicit TestCa(std::string_view common_name = "Kestro Test CA");

  // The CA certificate, the one root to trust.
  const std::string& certificate_pem() const;

  // A server certificate (serverAuth) whose subject alternative names are `dns_names` and
  // `ip_addresses` ("127.0.0.1", "::1").
  IssuedCertificate issue_server(std::vector<std::string> dns_names = {"localhost"},
                                 std::vector<std::string> ip_addresses = {"127.0.0.1",
                                                                          "::1"}) const;
  // A client certificate (clientAuth) with the given common name.
  IssuedCertificate issue_client(std::string_view common_name) const;
  // Signs a PEM certificate signing request as a control plane would: the request's subject and
  // requested extensions, valid for `days` from now. `private_key_pem` stays empty (the requester
  // keeps its key).
  IssuedCertificate sign_csr(std::string_view csr_pem, long days) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Makes the system's root certificates, as the networking code reads them, exactly `pem` for the
// lifetime of the object: SSL_CERT_FILE names a temporary file holding it and SSL_CERT_DIR is
// unset. Restores both afterwards. Not for tests that run in parallel threads of one process.
class ScopedSystemRoots {
 public:
  explicit ScopedSystemRoots(std::string_view pem);
  ~ScopedSystemRoots();
  ScopedSystemRoots(const ScopedSystemRoots&) = delete;
  ScopedSystemRoots& operator=(const ScopedSystemRoots&) = delete;

 private:
  std::string path_;
  std::optional<std::string> old_file_;
  std::optional<std::string> old_dir_;
};

}  // namespace kestro::testing
