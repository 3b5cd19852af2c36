#include "kestro/platform/kerberos_library.hpp"

#include <dlfcn.h>

#include <string>
#include <type_traits>
#include <utility>

namespace kestro::platform {
namespace {

// The loader's own text names the library and the cause ("<soname>: cannot open shared object
// file: ...", "<path>: undefined symbol: <name>"); `fallback` stands in when it gives none.
core::Unexpected<core::Error> unavailable(const char* reason, const std::string& fallback) {
  return core::fail("Kerberos is not available: " +
                    (reason != nullptr ? std::string(reason) : fallback));
}

class OpenLibrary {
 public:
  static core::Result<OpenLibrary> open(const std::string& soname) {
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      return unavailable(::dlerror(), soname + ": could not be loaded");
    }
    return OpenLibrary(soname, handle);
  }

  // A function gets its address; a data object (an OID pointer) gets the value stored there.
  template <class T>
  core::Result<void> resolve(const char* name, T& out) const {
    ::dlerror();
    void* symbol = ::dlsym(handle_, name);
    if (symbol == nullptr) {
      return unavailable(::dlerror(), soname_ + ": " + name + " is null");
    }
    if constexpr (std::is_function_v<std::remove_pointer_t<T>>) {
      out = reinterpret_cast<T>(symbol);
    } else {
      out = *static_cast<const T*>(symbol);
    }
    return {};
  }

  // Only for a library whose table could not be completed: a complete one stays loaded, since
  // the Kerberos libraries keep process-wide state behind the handles they give out.
  void close() { ::dlclose(handle_); }

 private:
  OpenLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}

  std::string soname_;
  void* handle_;
};

template <class Api, class Resolve>
core::Result<Api> load(const std::string& soname, Resolve resolve_all) {
  auto library = OpenLibrary::open(soname);
  if (!library) {
    return core::unexpected(std::move(library).error());
  }
  Api api;
  if (auto resolved = resolve_all(*library, api); !resolved) {
    library->close();
    return core::unexpected(std::move(resolved).error());
  }
  return api;
}

}  // namespace

core::Result<GssApi> load_gss_api(const std::string& soname) {
  return load<GssApi>(soname, [](const OpenLibrary& library, GssApi& api) -> core::Result<void> {
    KESTRO_RETURN_IF_ERROR(library.resolve("gss_import_name", api.import_name));
    KESTRO_RETURN_IF_ERROR(library.resolve("gss_init_sec_context", api.init_sec_context));
    KESTRO_RETURN_IF_ERROR(library.resolve("gss_delete_sec_context", api.delete_sec_context));
    KESTRO_RETURN_IF_ERROR(library.resolve("gss_release_name", api.release_name));
    KESTRO_RETURN_IF_ERROR(library.resolve("gss_release_buffer", api.release_buffer));
    KESTRO_RETURN_IF_ERROR(library.resolve("gss_display_status", api.display_status));
    KESTRO_RETURN_IF_ERROR(library.resolve("gss_mech_krb5", api.mech_krb5));
    KESTRO_RETURN_IF_ERROR(
        library.resolve("GSS_KRB5_NT_PRINCIPAL_NAME", api.krb5_nt_principal_name));
    return {};
  });
}

core::Result<Krb5Api> load_krb5_api(const std::string& soname) {
  return load<Krb5Api>(soname, [](const OpenLibrary& library, Krb5Api& api) -> core::Result<void> {
    KESTRO_RETURN_IF_ERROR(library.resolve("krb5_init_context", api.init_context));
    KESTRO_RETURN_IF_ERROR(library.resolve("krb5_get_default_realm", api.get_default_realm));
    KESTRO_RETURN_IF_ERROR(library.resolve("krb5_free_default_realm", api.free_default_realm));
    KESTRO_RETURN_IF_ERROR(library.resolve("krb5_free_context", api.free_context));
    return {};
  });
}

const core::Result<GssApi>& gss_api() {
  static const core::Result<GssApi> api = load_gss_api(kGssApiSoname);
  return api;
}

const core::Result<Krb5Api>& krb5_api() {
  static const core::Result<Krb5Api> api = load_krb5_api(kKrb5Soname);
  return api;
}

}  // namespace kestro::platform
