#pragma once

// The system's Kerberos libraries (MIT GSS-API and libkrb5), opened with dlopen at first use
// instead of linked. Most runs of a program never touch Kerberos, and linking them costs every
// start seven more shared libraries for the dynamic loader to map and relocate. The headers give
// types and constants only: every function and OID object is taken from the tables below.

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <string>

#include "kestro/core/result.hpp"

namespace kestro::platform {

inline constexpr const char* kGssApiSoname = "libgssapi_krb5.so.2";
inline constexpr const char* kKrb5Soname = "libkrb5.so.3";

struct GssApi {
  decltype(&::gss_import_name) import_name = nullptr;
  decltype(&::gss_init_sec_context) init_sec_context = nullptr;
  decltype(&::gss_delete_sec_context) delete_sec_context = nullptr;
  decltype(&::gss_release_name) release_name = nullptr;
  decltype(&::gss_release_buffer) release_buffer = nullptr;
  decltype(&::gss_display_status) display_status = nullptr;
  gss_OID mech_krb5 = GSS_C_NO_OID;               // gss_mech_krb5
  gss_OID krb5_nt_principal_name = GSS_C_NO_OID;  // GSS_KRB5_NT_PRINCIPAL_NAME
};

struct Krb5Api {
  decltype(&::krb5_init_context) init_context = nullptr;
  decltype(&::krb5_get_default_realm) get_default_realm = nullptr;
  decltype(&::krb5_free_default_realm) free_default_realm = nullptr;
  decltype(&::krb5_free_context) free_context = nullptr;
};

// Opens the library `soname` by that name alone (the dynamic loader's standard search, as for a
// linked library; it stays loaded) and resolves the table from it. On failure, "Kerberos is not
// available: " followed by the loader's reason, which names the library.
core::Result<GssApi> load_gss_api(const std::string& soname);
core::Result<Krb5Api> load_krb5_api(const std::string& soname);

// The process's tables from kGssApiSoname and kKrb5Soname, loaded once at the first call from any
// thread. A failure is kept as well: every later caller gets the same error.
const core::Result<GssApi>& gss_api();
const core::Result<Krb5Api>& krb5_api();

}  // namespace kestro::platform
