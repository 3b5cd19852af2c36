#include "kestro/proxy/protocols/http/filters/tunnel_host_guard.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/filters/directive_fetcher.hpp"
#include "kestro/proxy/protocols/shared/host_text.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::tunnel_host_guard";
// What the client speaks inside a decrypted tunnel: a Host without a port names its default.
constexpr std::uint16_t kHttpsPort = 443;

// host ":" port, an IPv6 address in brackets.
std::string host_and_port(std::string_view host, std::uint16_t port) {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  std::string out;
  if (ipv6) out.push_back('[');
  out.append(host);
  if (ipv6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

}  // namespace

TunnelHostGuard& TunnelHostGuard::shared_instance() {
  static TunnelHostGuard instance;
  return instance;
}

StepResult TunnelHostGuard::process(shared::BaseContext& context, WorkloadMessage& message) {
  if (!message.request || !context.server_workload_host) return StepResult::Continue();
  // Both sides name an IPv6 address the same way: the tunnel's host is its CONNECT authority's
  // host taken as a host, and the Host split gives the same standard text without brackets.
  const std::string& tunnel_host = *context.server_workload_host;
  // A missing Host is the Host check's to answer; a Host that is no host[:port] matches nothing.
  const auto host = context.request_headers.first("host");
  if (!host) return StepResult::Continue();
  const auto& split = context.target.host_of(*host);
  const bool same_host = split && boost::algorithm::iequals(split->host, tunnel_host);
  const std::uint16_t requested_port = split ? split->port.value_or(kHttpsPort) : 0;
  // The request goes to the tunnel's port: one whose Host names another port would get the
  // credentials for a service the client did not open the tunnel to.
  const bool same_port = !context.tunnel_port || requested_port == *context.tunnel_port;
  if (same_host && same_port) {
    // From here on the request's destination is the tunnel's, for the directive it may still
    // ask for as for where it goes.
    if (context.tunnel_port && context.target.destination().decided() != nullptr) {
      shared::decide_tunnel_destination(context.target.destination(), tunnel_host,
                                        *context.tunnel_port);
    }
    return StepResult::Continue();
  }

  std::string mismatch;
  if (!split) {
    mismatch = "Directive host '" + tunnel_host +
               "' does not match the original host '(unreadable Host header)'";
  } else if (!same_host) {
    mismatch = "Directive host '" + tunnel_host + "' does not match the original host '" +
               split->host + "'";
  } else {
    mismatch = "Directive host '" + host_and_port(tunnel_host, *context.tunnel_port) +
               "' does not match the original host '" + host_and_port(split->host, requested_port) +
               "'";
  }
  KESTRO_ERROR(kTarget, "{}", mismatch);
  context.directive.reset();
  context.set_error(std::string(kDirectiveHostMismatchPrefix) + mismatch + ".",
                    directive::EventSeverity::kError);
  respond_with_status(403, std::string(kTunnelHostMismatchBody), context, message);
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
