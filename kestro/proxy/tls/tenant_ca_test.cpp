#include "kestro/testing/proxy/tls/tenant_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/tls/tls_test_support.hpp"

namespace kestro::proxy::tls {
namespace {

// One attribute of a distinguished name: its NID, its ASN.1 string type and its bytes as stored.
struct Attribute {
  int nid;
  int type;
  std::string bytes;
};

Attribute cn(std::string text, int type = V_ASN1_UTF8STRING) {
  return {NID_commonName, type, std::move(text)};
}

// UCS-2 big-endian, the content of a BMPString.
std::string bmp(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

NamePtr make_name(const std::vector<Attribute>& attributes) {
  NamePtr name(X509_NAME_new(), &X509_NAME_free);
  for (const auto& a : attributes) {
    // A plain ASN.1 type (not an MBSTRING_ one) keeps the bytes and the type exactly as given.
    EXPECT_EQ(X509_NAME_add_entry_by_NID(name.get(), a.nid, a.type,
                                         reinterpret_cast<const unsigned char*>(a.bytes.data()),
                                         static_cast<int>(a.bytes.size()), -1, 0),
              1);
  }
  return name;
}

std::string certificate_der(const std::vector<Attribute>& subject,
                            const std::vector<Attribute>& issuer) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_subject_name(cert.get(), make_name(subject).get());
  X509_set_issuer_name(cert.get(), make_name(issuer).get());
  X509_set_pubkey(cert.get(), key.get());
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  return test::to_der(cert.get());
}

struct FirstNameCase {
  const char* name;
  std::vector<Attribute> attributes;
  std::optional<std::string> expected;
};

TEST(FirstCommonName, TakesTheFirstCommonNameWhenItIsATextType) {
  const std::vector<FirstNameCase> cases = {
      {"utf8", {cn("Ä service")}, "Ä service"},
      {"printable", {cn("service", V_ASN1_PRINTABLESTRING)}, "service"},
      {"ia5", {cn("svc@example", V_ASN1_IA5STRING)}, "svc@example"},
      {"numeric", {cn("12345", V_ASN1_NUMERICSTRING)}, "12345"},
      {"after other attributes",
       {{NID_organizationName, V_ASN1_UTF8STRING, "Org"}, cn("first"), cn("second")},
       "first"},
      {"bmp first, later ones not looked at",
       {cn(bmp("first"), V_ASN1_BMPSTRING), cn("second")},
       std::nullopt},
      {"teletex", {cn("service", V_ASN1_T61STRING)}, std::nullopt},
      {"invalid utf-8, later ones not looked at", {cn("bad \xff"), cn("second")}, std::nullopt},
      {"no common name", {{NID_organizationName, V_ASN1_UTF8STRING, "Org"}}, std::nullopt},
      {"empty name", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_common_name(make_name(c.attributes).get()), c.expected) << c.name;
  }
}

struct TenantCase {
  const char* name;
  std::vector<Attribute> subject;
  std::vector<Attribute> issuer;
  bool expected;
};

TEST(IsTenantCaCert, RecognisesTenantCasByTheirOwnOrTheirIssuersName) {
  const Attribute other_issuer = cn("Some Public CA");
  const std::vector<TenantCase> cases = {
      {"root by its subject", {cn("Kestro Tenant abc123 Root CA")}, {other_issuer}, true},
      {"intermediate", {cn("Kestro Tenant t1 Intermediate CA")}, {other_issuer}, true},
      {"printable string",
       {cn("Kestro Tenant 42 Root CA", V_ASN1_PRINTABLESTRING)},
       {other_issuer},
       true},
      {"leaf by its issuer",
       {cn("service.example")},
       {cn("Kestro Tenant abc123 Issuing CA")},
       true},
      {"anywhere in the name", {cn("x Kestro Tenant abc Root CA (2026)")}, {other_issuer}, true},
      {"upper-case tenant", {cn("Kestro Tenant Abc123 Root CA")}, {other_issuer}, false},
      {"case of the fixed words", {cn("kestro tenant abc123 root ca")}, {other_issuer}, false},
      {"empty tenant", {cn("Kestro Tenant  Root CA")}, {other_issuer}, false},
      {"another kind", {cn("Kestro Tenant abc Server CA")}, {other_issuer}, false},
      {"not in a common name",
       {{NID_organizationName, V_ASN1_UTF8STRING, "Kestro Tenant abc Root CA"}, cn("x")},
       {other_issuer},
       false},
      {"bmp first common name",
       {cn(bmp("Kestro Tenant abc Root CA"), V_ASN1_BMPSTRING), cn("Kestro Tenant abc Root CA")},
       {other_issuer},
       false},
      {"neither", {cn("service.example")}, {other_issuer}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_tenant_ca_cert(certificate_der(c.subject, c.issuer)), c.expected) << c.name;
  }
}

TEST(IsTenantCaCert, BytesThatAreNoCertificateAreNotOneAndSaySoOnce) {
  kestro::testing::LogCapture logs;
  EXPECT_FALSE(is_tenant_ca_cert("garbage"));
  EXPECT_FALSE(is_tenant_ca_cert(""));
  const auto records = logs.records_for("kestro_proxy::tls");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0],
            (kestro::testing::CapturedRecord{core::log::Level::Debug, "kestro_proxy::tls",
                                             "Unable to decode cert, assuming it is not a tenant "
                                             "CA cert."}));
}

}  // namespace
}  // namespace kestro::proxy::tls
