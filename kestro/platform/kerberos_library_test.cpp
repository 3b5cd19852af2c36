#include "kestro/platform/kerberos_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestro::platform {
namespace {

// A library that is not there, and one that is there but is not the Kerberos library: both fail
// as values that say why, for either table.
struct Unloadable {
  const char* soname;
  // What the error text says after "Kerberos is not available: ", for each table.
  const char* gss_reason;
  const char* krb5_reason;
};

const Unloadable kUnloadable[] = {
    {"libkestro-absent.so.7", "libkestro-absent.so.7: cannot open shared object file",
     "libkestro-absent.so.7: cannot open shared object file"},
    {"libc.so.6", "undefined symbol: gss_import_name", "undefined symbol: krb5_init_context"},
};

void expect_unavailable(const core::Error& error, const char* reason) {
  const std::string& message = error.message();
  EXPECT_EQ(message.rfind("Kerberos is not available: ", 0), 0u) << message;
  EXPECT_NE(message.find(reason), std::string::npos) << message;
}

TEST(KerberosLibrary, AMissingOrForeignLibraryIsAnErrorValue) {
  for (const auto& c : kUnloadable) {
    SCOPED_TRACE(c.soname);
    auto gss = load_gss_api(c.soname);
    ASSERT_FALSE(gss.has_value());
    expect_unavailable(gss.error(), c.gss_reason);
    auto krb5 = load_krb5_api(c.soname);
    ASSERT_FALSE(krb5.has_value());
    expect_unavailable(krb5.error(), c.krb5_reason);
  }
}

TEST(KerberosLibrary, TheSystemLibrariesLoadOnceWithEverySymbol) {
  const auto& gss = gss_api();
  ASSERT_TRUE(gss.has_value()) << gss.error().message();
  EXPECT_NE(gss->display_status, nullptr);
  // The OID objects are read, not just located: they are the library's own Kerberos OIDs.
  ASSERT_NE(gss->mech_krb5, GSS_C_NO_OID);
  EXPECT_EQ(std::string(static_cast<const char*>(gss->mech_krb5->elements), gss->mech_krb5->length),
            "\x2a\x86\x48\x86\xf7\x12\x01\x02\x02");
  ASSERT_NE(gss->krb5_nt_principal_name, GSS_C_NO_OID);
  EXPECT_EQ(&gss_api(), &gss);

  const auto& krb5 = krb5_api();
  ASSERT_TRUE(krb5.has_value()) << krb5.error().message();
  EXPECT_NE(krb5->free_context, nullptr);
}

}  // namespace
}  // namespace kestro::platform
