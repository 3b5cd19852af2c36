// Parsers of what the control plane and identity service send: compact tokens and their claims,
// JWKs, the Agent Controller's token answer, the credentials answer, issuer URLs and identity
// URLs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kestro/controlplane/connection/jws.hpp"
#include "kestro/controlplane/connection/token.hpp"
#include "kestro/controlplane/connection/trusted_domain.hpp"
#include "kestro/controlplane/credential_records.hpp"
#include "kestro/controlplane/registration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace cc = kestro::controlplane::connection;

  if (auto decoded = cc::decode_jws(text)) {
    // A header that reads back writes a header that reads to the same value.
    auto again = cc::parse_header_json(cc::serialize_header(decoded->header));
    if (!again || !(*again == decoded->header)) std::abort();
    (void)cc::parse_claims_json(decoded->payload);
  }
  if (auto claims = cc::parse_claims_json(text)) {
    auto again = cc::parse_claims_json(cc::serialize_claims(*claims));
    if (!again || !(*again == *claims)) std::abort();
  }
  (void)cc::parse_agent_controller_token_response(text);
  (void)kestro::controlplane::parse_credentials_response(text);

  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!value.is_discarded()) (void)cc::VerifyingKey::from_jwk(value);

  static const auto trusted = cc::default_trusted_domains();
  (void)cc::is_trusted_issuer(trusted, text);
  (void)kestro::controlplane::match_tenant_pattern(text);
  return 0;
}
