// Fuzzes what the Kerberos source reads from the Agent Controller: the attested-document answer,
// the document's expiry and the token of the WWW-Authenticate challenge.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestro/assessment/kerberos/base64.hpp"
#include "kestro/assessment/kerberos/kerberos_assessment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kestro::assessment;
  auto document = kerberos::read_kerberos_assessment(text);
  if (document) (void)kerberos::parse_credentials_expiry(*document);
  (void)kerberos::parse_credentials_expiry(KerberosAssessment{std::string(text), ""});
  (void)kerberos::decode_base64_canonical(text);
  return 0;
}
