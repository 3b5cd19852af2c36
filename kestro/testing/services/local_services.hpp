#pragma once

// Everything `credentials get` talks to, run locally: a test CA, the identity service with its
// key set (HTTPS), and the control plane's agent service (gRPC over TLS) that answers GetPolicy
// with a sample access policy and GetCredentials with one credential per requested name. The
// command reaches them under their fixed names only where those names resolve to the listening
// addresses (a private network namespace with its own /etc/hosts). Test support only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/services/identity_service.hpp"

namespace kestro::testing::services {

// How GetCredentials answers a well-formed request.
enum class CredentialsAnswer {
  kInRequestedOrder,  // one credential per name, with "cache-control: max-age=..."
  kReversed,          // the same, last name first
  kWithoutCacheControl,
  kEmptyList,  // the text "[]"
};

struct LocalServicesOptions {
  std::string tenant = "acme";
  std::string stack_domain = "kestro.cloud";
  std::string identity_address = "127.0.0.2";
  std::uint16_t identity_port = 443;
  std::string control_plane_address = "127.0.0.3";
  std::uint16_t control_plane_port = 443;
  // The token endpoint refuses every request with this status ({"error":"invalid_client"}).
  std::optional<std::uint16_t> token_failure_status;
  CredentialsAnswer credentials_answer = CredentialsAnswer::kInRequestedOrder;
  int max_age_seconds = 300;
};

// The value handed out for a credential name.
std::string local_credential_value(std::string_view name);

class LocalServices {
 public:
  // Both services listen once this returns.
  static core::Result<std::unique_ptr<LocalServices>> start(LocalServicesOptions options);
  ~LocalServices();

  // "<tenant>.id.<stack domain>" and "<tenant>.ec.<stack domain>".
  std::string identity_host() const;
  std::string control_plane_host() const;
  // The one root that the client must trust.
  const std::string& ca_pem() const { return ca_.certificate_pem(); }

  const IdentityService& identity() const { return *identity_; }
  const kestro::testing::controlplane::FakeControlPlane& control_plane() const {
    return *control_plane_;
  }

  // Time spent answering, per service.
  HandlingTimes::Totals identity_handling() const { return identity_times_->totals(); }
  HandlingTimes::Totals control_plane_handling() const { return control_plane_times_->totals(); }

 private:
  explicit LocalServices(LocalServicesOptions options) : options_(std::move(options)) {}

  LocalServicesOptions options_;
  TestCa ca_;
  std::shared_ptr<HandlingTimes> identity_times_ = std::make_shared<HandlingTimes>();
  std::shared_ptr<HandlingTimes> control_plane_times_ = std::make_shared<HandlingTimes>();
  std::unique_ptr<IdentityService> identity_;
  std::unique_ptr<kestro::testing::controlplane::FakeControlPlane> control_plane_;
};

}  // namespace kestro::testing::services
