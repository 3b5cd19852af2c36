#pragma once

// The credentials answer of the control plane's GetCredentials call:
// {"version": text, "credentials": [{"name": text, "value": text or null}]}. Values are secrets:
// the debug forms below never show them.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/json/reader.hpp"

namespace kestro::controlplane {

struct Credential {
  std::string name;
  // Absent when the control plane has no value for the name.
  std::optional<std::string> value;

  friend bool operator==(const Credential&, const Credential&) = default;
};

struct CredentialsResponseJson {
  std::string version;
  std::vector<Credential> credentials;

  friend bool operator==(const CredentialsResponseJson&, const CredentialsResponseJson&) = default;
};

json::Result<Credential> read_credential(json::Reader& reader);
json::Result<std::vector<Credential>> read_credentials(json::Reader& reader);
json::Result<CredentialsResponseJson> read_credentials_response(json::Reader& reader);
// A whole answer: one value, then only whitespace. Stops at the first failure.
json::Result<CredentialsResponseJson> parse_credentials_response(std::string_view text);

// Debug forms with every value redacted (also what GoogleTest prints).
void PrintTo(const Credential& credential, std::ostream* os);
void PrintTo(const CredentialsResponseJson& response, std::ostream* os);

}  // namespace kestro::controlplane
