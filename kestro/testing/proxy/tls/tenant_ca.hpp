#pragma once

// Recognising certificates of a tenant's own certificate authority by their names. Nothing in
// the engine asks; tests only. Log target kestro_proxy::tls.

#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestro::proxy::tls {

// Matches anywhere in a common name, case-sensitive: the tenant's identifier, then the CA's kind.
inline constexpr std::string_view tenant_ca_pattern =
    "Kestro Tenant ([a-z0-9]+) (Root|Issuing|Intermediate) CA";

// Whether `certificate_der` is a tenant CA's certificate (its subject's first common name matches
// kTenantCaPattern) or one that such a CA issued (its issuer's does). Bytes that are not a DER
// certificate are not one.
bool is_tenant_ca_cert(std::string_view certificate_der);

// The value of the first common-name attribute of `name`, when that one is a UTF8String,
// PrintableString, IA5String or NumericString holding valid UTF-8; later common names are not
// looked at.
std::optional<std::string> first_common_name(const X509_NAME* name);

}  // namespace kestro::proxy::tls
