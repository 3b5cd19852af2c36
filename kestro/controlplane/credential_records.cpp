#include "kestro/controlplane/credential_records.hpp"

#include <ostream>

namespace kestro::controlplane {

namespace {

using json::Field;
using json::Presence;
using json::RecordSpec;

constexpr Field kCredentialFields[] = {{"name", Presence::kRequired},
                                       {"value", Presence::kOptional}};
constexpr RecordSpec kCredential{"struct Credential", "struct Credential with 2 elements",
                                 kCredentialFields};

constexpr Field kResponseFields[] = {{"version", Presence::kRequired},
                                     {"credentials", Presence::kRequired}};
constexpr RecordSpec kResponse{"struct CredentialsResponseJson",
                               "struct CredentialsResponseJson with 2 elements", kResponseFields};

}  // namespace

json::Result<Credential> read_credential(json::Reader& reader) {
  Credential out;
  auto read = reader.read_record(kCredential, [&](std::size_t field) -> json::Result<void> {
    if (field == 0) {
      KESTRO_ASSIGN_OR_RETURN(out.name, reader.read_string());
      return {};
    }
    KESTRO_ASSIGN_OR_RETURN(bool null, reader.read_null_if_next());
    if (null) return {};
    KESTRO_ASSIGN_OR_RETURN(out.value, reader.read_string());
    return {};
  });
  if (!read) return core::unexpected(std::move(read).error());
  return out;
}

json::Result<std::vector<Credential>> read_credentials(json::Reader& reader) {
  std::vector<Credential> out;
  auto read = reader.read_seq("a sequence", [&]() -> json::Result<void> {
    KESTRO_ASSIGN_OR_RETURN(auto credential, read_credential(reader));
    out.push_back(std::move(credential));
    return {};
  });
  if (!read) return core::unexpected(std::move(read).error());
  return out;
}

json::Result<CredentialsResponseJson> read_credentials_response(json::Reader& reader) {
  CredentialsResponseJson out;
  auto read = reader.read_record(kResponse, [&](std::size_t field) -> json::Result<void> {
    if (field == 0) {
      KESTRO_ASSIGN_OR_RETURN(out.version, reader.read_string());
      return {};
    }
    KESTRO_ASSIGN_OR_RETURN(out.credentials, read_credentials(reader));
    return {};
  });
  if (!read) return core::unexpected(std::move(read).error());
  return out;
}

json::Result<CredentialsResponseJson> parse_credentials_response(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) { return read_credentials_response(r); });
}

void PrintTo(const Credential& credential, std::ostream* os) {
  *os << "Credential { name: \"" << credential.name
      << "\", value: " << (credential.value ? "<redacted>" : "None") << " }";
}

void PrintTo(const CredentialsResponseJson& response, std::ostream* os) {
  *os << "CredentialsResponseJson { version: \"" << response.version << "\", credentials: [";
  for (std::size_t i = 0; i < response.credentials.size(); ++i) {
    if (i > 0) *os << ", ";
    PrintTo(response.credentials[i], os);
  }
  *os << "] }";
}

}  // namespace kestro::controlplane
