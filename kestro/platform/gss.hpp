#pragma once

// A Kerberos client security context over MIT GSS-API: the stand-in for the SSPI "Kerberos"
// package. The first step produces the token for the service; the second takes the service's
// answering token and must complete the context (mutual authentication is always requested, so
// the service proves itself too). Both steps block on the KDC and the credential cache: callers
// run them on the blocking pool (start_kerberos_client_context does so itself).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::platform {

struct GssClientStart;

class GssClientContext {
 public:
  // An empty context, as left behind by a move; completing it fails.
  GssClientContext() = default;
  GssClientContext(GssClientContext&& other) noexcept;
  GssClientContext& operator=(GssClientContext&& other) noexcept;
  GssClientContext(const GssClientContext&) = delete;
  GssClientContext& operator=(const GssClientContext&) = delete;
  ~GssClientContext();

  // Starts a context for `principal` ("HTTP/host@REALM", imported as a Kerberos principal name)
  // with the default credentials of the process's user, no channel bindings and mutual
  // authentication. Blocking. The error holds GSS-API's own status texts, or "Kerberos is not
  // available: ..." when the GSS-API library cannot be loaded (it is opened at the first call).
  static core::Result<GssClientStart> start(std::string_view principal);

  // Feeds the service's token to the context, consuming it. Succeeds only when that token
  // completes the context; a context that asks for another round is an error. Blocking.
  core::Result<void> complete(std::span<const std::uint8_t> server_token) &&;

 private:
  void release();

  void* context_ = nullptr;  // gss_ctx_id_t
  void* target_ = nullptr;   // gss_name_t, needed again for the second step
};

struct GssClientStart {
  GssClientContext context;
  std::vector<std::uint8_t> token;
};

// GssClientContext::start on the blocking pool.
boost::asio::awaitable<core::Result<GssClientStart>> start_kerberos_client_context(
    std::string principal);

// "major: <text>; minor: <text>" for a failed GSS-API call.
std::string gss_status_text(std::uint32_t major, std::uint32_t minor);

}  // namespace kestro::platform
