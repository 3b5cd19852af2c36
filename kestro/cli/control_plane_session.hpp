#pragma once

// The command's two calls to the control plane's agent service over one authenticated channel:
// the access policy for a server workload, then that policy's credentials. Errors carry the
// control-plane operation's own message, which the failure line shows alone.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "kestro/cli/service_addressing.hpp"
#include "kestro/controlplane/connection/token.hpp"
#include "kestro/controlplane/credential_records.hpp"
#include "kestro/core/result.hpp"
#include "kestro/directive/directive.hpp"

namespace kestro::cli {

// The texts every call carries, written afresh for each call.
struct PolicyQuery {
  std::string directive_request_json;
  std::string agent_assessment_json;
  std::string workload_assessment_json;

  friend bool operator==(const PolicyQuery&, const PolicyQuery&) = default;
};

class ControlPlaneSession {
 public:
  virtual ~ControlPlaneSession() = default;
  // GetPolicy, read as a directive.
  virtual boost::asio::awaitable<core::Result<directive::AgentProxyDirective>> get_policy(
      PolicyQuery query) = 0;
  // GetCredentials for the names, with the count and lifetime checks of the operation.
  virtual boost::asio::awaitable<core::Result<std::vector<controlplane::Credential>>>
  get_credentials(PolicyQuery query, std::vector<std::string> names, std::string directive_id) = 0;
};

class ControlPlaneConnecting {
 public:
  virtual ~ControlPlaneConnecting() = default;
  // Opens the TLS channel to `url` (eagerly, 30-second connect time-out) with the bearer-token
  // layer holding `token`. Fails with the transport's error.
  virtual boost::asio::awaitable<core::Result<std::unique_ptr<ControlPlaneSession>>> connect(
      std::string url, controlplane::connection::ValidatedToken token) = 0;
};

// The gRPC channel over TLS with the system's roots, connected before the first call (one
// attempt, 30 seconds), wrapped in the bearer-token layer holding the command's token. The channel
// goes to where `resolve` maps the URL; the TLS name checked is the mapped host.
std::shared_ptr<ControlPlaneConnecting> grpc_control_plane_connecting(UrlResolver resolve);
// The same with every URL as it is.
std::shared_ptr<ControlPlaneConnecting> default_control_plane_connecting();

}  // namespace kestro::cli
