#pragma once

// A throw-away MIT KDC for tests. It lives in a temporary directory with its own realm, database,
// keytabs and credential cache; the process environment (KRB5_CONFIG, KRB5_KDC_PROFILE,
// KRB5CCNAME, KRB5_KTNAME, KRB5RCACHEDIR) points GSS-API there while it lives and is restored
// afterwards. Nothing system-wide is read or written. When the KDC tools are missing or the KDC
// does not start, `available()` is false and `skip_reason()` says why, so a test can skip.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::testing {

class ThrowawayKdc {
 public:
  // Creates the realm, starts krb5kdc on a loopback port, makes a service principal
  // "HTTP/<service_host>" with its key in the service keytab (KRB5_KTNAME) and obtains a ticket
  // for a client principal into the credential cache (KRB5CCNAME).
  explicit ThrowawayKdc(std::string realm = "KESTRO.TEST", std::string service_host = "localhost");
  ~ThrowawayKdc();
  ThrowawayKdc(const ThrowawayKdc&) = delete;
  ThrowawayKdc& operator=(const ThrowawayKdc&) = delete;

  bool available() const { return !skip_reason_.has_value(); }
  // Why the KDC is unavailable ("" when it is available).
  std::string skip_reason() const { return skip_reason_.value_or(""); }

  const std::string& realm() const { return realm_; }
  // "HTTP/<service_host>@<realm>".
  std::string service_principal() const;
  std::string client_principal() const;
  const std::filesystem::path& directory() const { return dir_; }

  // Adds "HTTP/<host>" to the realm and its key to the service keytab.
  core::Result<void> add_service(const std::string& host);
  // Empties the credential cache, so the client has no ticket-granting ticket.
  core::Result<void> destroy_client_credentials();
  // Obtains the client's ticket-granting ticket again.
  core::Result<void> obtain_client_credentials();

 private:
  core::Result<void> set_up();
  // Picks a free port and writes krb5.conf, kdc.conf and the ACL file for it.
  core::Result<void> write_config();
  core::Result<void> start_kdc();
  void stop_kdc();
  core::Result<void> run(const std::string& tool, const std::vector<std::string>& args);
  core::Result<void> kadmin(const std::string& query);
  void stop();

  std::string realm_;
  std::string service_host_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t kdc_pid_ = -1;
  std::optional<std::string> skip_reason_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace kestro::testing
