#pragma once

// Client IDs: "kestro:<stack>:<tenant>:identity:<identity type>:<identity id>".

#include <string>
#include <string_view>
#include <variant>

#include "kestro/core/result.hpp"

namespace kestro::types {

// The kind of identity a client ID names; each kind carries the identity id.
struct GcpIdToken {
  std::string id;
  friend bool operator==(const GcpIdToken&, const GcpIdToken&) = default;
};
struct GitlabIdToken {
  std::string id;
  friend bool operator==(const GitlabIdToken&, const GitlabIdToken&) = default;
};
struct GithubIdToken {
  std::string id;
  friend bool operator==(const GithubIdToken&, const GithubIdToken&) = default;
};
struct TerraformIdToken {
  std::string id;
  friend bool operator==(const TerraformIdToken&, const TerraformIdToken&) = default;
};
struct OidcIdToken {
  std::string id;
  friend bool operator==(const OidcIdToken&, const OidcIdToken&) = default;
};

using ClientIdentity =
    std::variant<GcpIdToken, GitlabIdToken, GithubIdToken, TerraformIdToken, OidcIdToken>;

struct ClientId {
  ClientIdentity identity;
  std::string stack;
  std::string tenant;
  std::string identity_type;  // always one of the five identity-type texts
  std::string identity_id;

  friend bool operator==(const ClientId&, const ClientId&) = default;
};

core::Result<ClientId> parse_client_id(std::string_view text);

// Classifies an identity-type text ("gcp_idtoken", "gitlab_idtoken", "github_idtoken",
// "terraform_idtoken", "oidc_id_token"; exact bytes) and attaches the identity id.
core::Result<ClientIdentity> parse_client_identity(std::string_view identity_type,
                                                   std::string_view identity_id);

// Builds a ClientId from its parts; only the identity type is checked.
core::Result<ClientId> client_id_from_parts(std::string stack, std::string tenant,
                                            std::string identity_type, std::string identity_id);

// The text form, which is also how a ClientId is displayed.
std::string format_client_id(const ClientId& id);

}  // namespace kestro::types
