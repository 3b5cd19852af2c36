#pragma once
// For fuzz targets that reach a peer in their own process: getaddrinfo(3) resolves numeric hosts
// only, so no input makes a lookup through the C library reach a name server (include this in one
// source file of the target; the definition replaces the C library's for that program; lookups of
// the engine's own go through its own sockets, which the targets' connect(2) keeps from any name
// server), and the peer's port is put into the input's texts.

#include <dlfcn.h>
#include <netdb.h>

#include <string>
#include <string_view>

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

namespace kestro::fuzz {

// `text` with every "{port}" replaced by `port`, so that an input can name the peer.
inline std::string with_port(std::string_view text, const std::string& port) {
  std::string out;
  const std::string_view mark = "{port}";
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(mark, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out += port;
    start = at + mark.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace kestro::fuzz
