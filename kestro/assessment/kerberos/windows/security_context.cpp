#include "kestro/assessment/kerberos/windows/security_context.hpp"

namespace kestro::assessment::kerberos::windows {

core::Result<void> complete_context(std::unique_ptr<SecurityContext> context,
                                    std::span<const std::uint8_t> server_token) {
  auto result = context->complete_context(server_token);
  context.reset();
  return result;
}

core::Result<void> PendingClientContext::complete_context(
    std::span<const std::uint8_t> server_token) {
  auto completed = std::move(context_).complete(server_token);
  if (!completed) {
    return core::fail("unable to complete security context");
  }
  return {};
}

core::Result<StartedClientContext> kerberos_client_context(const std::string& service_principal) {
  auto started = platform::GssClientContext::start(service_principal);
  if (!started) {
    return core::fail("Unable to initialize Kerberos authentication: " + started.error().message());
  }
  return StartedClientContext{std::make_unique<PendingClientContext>(std::move(started->context)),
                              std::move(started->token)};
}

}  // namespace kestro::assessment::kerberos::windows
