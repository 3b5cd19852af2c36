#include "kestro/types/client_id.hpp"

#include <fmt/format.h>

#include <vector>

namespace kestro::types {

core::Result<ClientIdentity> parse_client_identity(std::string_view identity_type,
                                                   std::string_view identity_id) {
  std::string id(identity_id);
  if (identity_type == "gcp_idtoken") return ClientIdentity(GcpIdToken{std::move(id)});
  if (identity_type == "gitlab_idtoken") return ClientIdentity(GitlabIdToken{std::move(id)});
  if (identity_type == "github_idtoken") return ClientIdentity(GithubIdToken{std::move(id)});
  if (identity_type == "terraform_idtoken") return ClientIdentity(TerraformIdToken{std::move(id)});
  if (identity_type == "oidc_id_token") return ClientIdentity(OidcIdToken{std::move(id)});
  return core::fail(fmt::format("Unrecognized client identity type: {}", identity_type));
}

core::Result<ClientId> parse_client_id(std::string_view text) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      segments.push_back(text.substr(start));
      break;
    }
    segments.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  if (segments.size() != 6) {
    return core::fail(
        fmt::format("Malformed client ID. Expected 6 segments. Observed {} segments: {}",
                    segments.size(), text));
  }
  if (segments[0] != "kestro") {
    return core::fail(
        fmt::format("Expected 'kestro' client ID prefix. Observed '{}'.", segments[0]));
  }
  KESTRO_ASSIGN_OR_RETURN(auto identity, parse_client_identity(segments[4], segments[5]));
  return ClientId{std::move(identity), std::string(segments[1]), std::string(segments[2]),
                  std::string(segments[4]), std::string(segments[5])};
}

core::Result<ClientId> client_id_from_parts(std::string stack, std::string tenant,
                                            std::string identity_type, std::string identity_id) {
  KESTRO_ASSIGN_OR_RETURN(auto identity, parse_client_identity(identity_type, identity_id));
  return ClientId{std::move(identity), std::move(stack), std::move(tenant),
                  std::move(identity_type), std::move(identity_id)};
}

std::string format_client_id(const ClientId& id) {
  return fmt::format("kestro:{}:{}:identity:{}:{}", id.stack, id.tenant, id.identity_type,
                     id.identity_id);
}

}  // namespace kestro::types
