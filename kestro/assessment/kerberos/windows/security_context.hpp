#pragma once

// The Kerberos client context of the attested-document exchange. It has sent its first token and
// waits for the Agent Controller's answer, which must complete it in one step (mutual
// authentication). On this platform it is an MIT GSS-API context of the krb5 mechanism.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/platform/gss.hpp"

namespace kestro::assessment::kerberos::windows {

class SecurityContext {
 public:
  virtual ~SecurityContext() = default;
  // One step with the server's token. Success means the context is complete; a context that asks
  // for another step, or any failure of the security package, is an error. Called once: the
  // context is discarded afterwards (see complete_context below).
  virtual core::Result<void> complete_context(std::span<const std::uint8_t> server_token) = 0;
};

// Completes `context` with `server_token` and discards it, whatever the result. Blocking.
core::Result<void> complete_context(std::unique_ptr<SecurityContext> context,
                                    std::span<const std::uint8_t> server_token);

// A pending client context for one service principal; every failure to complete it is "unable
// to complete security context" (the package's own text is not kept).
class PendingClientContext final : public SecurityContext {
 public:
  explicit PendingClientContext(platform::GssClientContext context)
      : context_(std::move(context)) {}
  core::Result<void> complete_context(std::span<const std::uint8_t> server_token) override;

 private:
  platform::GssClientContext context_;
};

struct StartedClientContext {
  std::unique_ptr<SecurityContext> context;
  std::vector<std::uint8_t> token;
};

// Starts a Kerberos client context for `service_principal` with the credentials of the account
// the agent runs as, no channel bindings, mutual authentication. Blocking. Failure: "Unable to
// initialize Kerberos authentication: " + the security package's text.
core::Result<StartedClientContext> kerberos_client_context(const std::string& service_principal);

// How the exchange starts its context; tests substitute doubles.
using ClientContextStarter =
    std::function<core::Result<StartedClientContext>(const std::string& service_principal)>;

}  // namespace kestro::assessment::kerberos::windows
