#include "kestro/proxy/protocols/http/filters/tunnel_host_guard.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/filters/directive_fetcher.hpp"
#include "kestro/proxy/protocols/http/request_service_helpers.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::tunnel_host_guard";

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
  auto target = target_from_host_header(context);
  if (target && boost::algorithm::iequals(target->host, tunnel_host)) return StepResult::Continue();
  if (!target && target.error().message() == "Missing host Header!") return StepResult::Continue();
  const std::string requested = target ? target->host : std::string("(unreadable Host header)");
  const std::string mismatch =
      "Directive host '" + tunnel_host + "' does not match the original host '" + requested + "'";
  KESTRO_ERROR(kTarget, "{}", mismatch);
  context.directive.reset();
  context.set_error(std::string(kDirectiveHostMismatchPrefix) + mismatch + ".",
                    directive::EventSeverity::kError);
  respond_with_status(403, std::string(kTunnelHostMismatchBody), context, message);
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
