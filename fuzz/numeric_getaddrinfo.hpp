#pragma once
// For fuzz targets that reach a peer in their own process: getaddrinfo(3) resolves numeric hosts
// only, so no input ever makes a target look a name up. Include it in one source file of the
// target; the definition replaces the C library's for that program.

#include <dlfcn.h>
#include <netdb.h>

// Numeric hosts only: no name is ever looked up.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (real == nullptr) return EAI_FAIL;
  addrinfo numeric{};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
  return real(node, service, &numeric, result);
}
