#include "kestro/testing/proxy/tls/tenant_ca.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <memory>

#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"

namespace kestro::proxy::tls {

namespace {

constexpr std::string_view kTarget = "kestro_proxy::tls";

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

const RE2& compiled_tenant_ca_pattern() {
  static const RE2 pattern(re2::StringPiece(tenant_ca_pattern.data(), tenant_ca_pattern.size()));
  return pattern;
}

bool names_tenant_ca(const X509_NAME* name) {
  const auto common_name = first_common_name(name);
  return common_name && RE2::PartialMatch(*common_name, compiled_tenant_ca_pattern());
}

}  // namespace

std::optional<std::string> first_common_name(const X509_NAME* name) {
  if (name == nullptr) return std::nullopt;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    switch (ASN1_STRING_type(value)) {
      case V_ASN1_UTF8STRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_IA5STRING:
      case V_ASN1_NUMERICSTRING:
        break;
      default:
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
    if (!core::is_valid_utf8(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

bool is_tenant_ca_cert(std::string_view certificate_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(certificate_der.data());
  std::unique_ptr<X509, X509Free> cert(
      d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())));
  if (!cert) {
    KESTRO_DEBUG(kTarget, "Unable to decode cert, assuming it is not a tenant CA cert.");
    return false;
  }
  if (!compiled_tenant_ca_pattern().ok()) {
    KESTRO_ERROR(kTarget, "Error compiling tenant root CA cert subject pattern.");
    return false;
  }
  return names_tenant_ca(X509_get_subject_name(cert.get())) ||
         names_tenant_ca(X509_get_issuer_name(cert.get()));
}

}  // namespace kestro::proxy::tls
