#pragma once

// What a caller tells the assessment gathering: the settings record and the caller's platform
// identity token.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/net/url.hpp"
#include "kestro/types/client_id.hpp"
#include "kestro/types/config_values.hpp"

namespace kestro::assessment {

enum class PlatformIdentityKind : std::uint8_t { Gcp, GitHub, GitLab, Terraform, Oidc };

// "gcp", "github", "gitlab", "terraform", "oidc": the agent-assessment key the kind names.
std::string_view assessment_key(PlatformIdentityKind kind);
// gcp_idtoken gives Gcp, github_idtoken GitHub, and so on, kind for kind.
PlatformIdentityKind platform_identity_kind(const types::ClientIdentity& identity);

// A platform identity token with its kind. Its text form is the token alone; it is a bearer
// secret, so the debug form shows only the kind.
struct PlatformIdentityToken {
  PlatformIdentityKind kind = PlatformIdentityKind::Oidc;
  std::string token;

  friend bool operator==(const PlatformIdentityToken&, const PlatformIdentityToken&) = default;
};
void PrintTo(const PlatformIdentityToken& token, std::ostream* os);

struct AssessmentSettings {
  // Read for its presence only: with an identity token it decides the identity-token keys.
  std::optional<types::ClientId> client_id;
  std::optional<PlatformIdentityToken> identity_token;
  std::string ecs_container_metadata_uri;
  std::optional<std::string> aws_container_credentials_relative_url;
  std::optional<std::string> aws_container_credentials_full_url;
  std::optional<std::string> aws_region;
  std::optional<std::string> aws_default_region;
  std::optional<net::Url> agent_controller_url;
  std::optional<std::string> resource_set_id;
  bool kerberos_attestation_enabled = false;
  bool process_id_enabled = false;
  std::optional<types::DeploymentModel> agent_proxy_deployment_model;
};

// The settings of a gathering done by the proxy, from the process-wide proxy configuration:
// client_id, identity_token and resource_set_id are always absent.
AssessmentSettings assessment_settings_from_proxy_config();
// The same settings, derived once per installed proxy configuration and shared: the record a
// configuration gives never changes. While none is installed, each call derives them anew.
std::shared_ptr<const AssessmentSettings> proxy_assessment_settings();

}  // namespace kestro::assessment
