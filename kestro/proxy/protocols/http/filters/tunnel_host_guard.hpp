#pragma once

// Inside a decrypted tunnel every request carries the tunnel's directive, and with it the
// credentials for the tunnel's host and port. A request whose Host header names another host or
// port (a Host without one names 443, the default of the https the client speaks in the tunnel)
// must not get them, nor be sent there with them: it loses the directive, records the host
// mismatch and is answered 403 without being forwarded. Host names compare in any letter case.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols::http::filters {

inline constexpr std::string_view kTunnelHostMismatchBody =
    "Host does not match the tunnel's host.";

// Holds no state: one object serves every tunnelled chain (shared_instance()); the chain of a
// connection that is not a tunnel does not hold it. The tunnel's host is the context's
// server_workload_host, its port the context's tunnel_port (none: the port is not compared).
class TunnelHostGuard final : public Filter {
 public:
  static TunnelHostGuard& shared_instance();

  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::protocols::http::filters
