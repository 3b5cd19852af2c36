#include "kestro/proxy/protocols/http/filters/loop_blocker.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/shared/connection_to_self.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::loop_blocker";
constexpr std::string_view kLoopMessage = "Agent Proxy not allowed to connect to itself.";

}  // namespace

const DnsForwardLookup& standard_dns_forward_lookup() {
  static const SystemDnsForwardLookup lookup;
  return lookup;
}

LoopBlocker& LoopBlocker::shared_instance() {
  static LoopBlocker instance;
  return instance;
}

namespace {

// The request's destination host (an IPv6 address in brackets) and port, into `host_port`: on
// the stack for any usual host, and no longer tied to the context once a lookup suspends. False
// when the request has no destination.
bool destination_of(shared::BaseContext& context, const WorkloadMessage& message,
                    fmt::memory_buffer& host_port) {
  const shared::Destination* destination = context.target.destination().decided();
  shared::Destination made_in_place;
  if (destination == nullptr) {
    // A request that no head reader read: what the destination step wrote names it, and only
    // with a port of its own.
    if (context.target.destination().outcome != shared::DestinationDecision::Outcome::kUndecided) {
      return false;
    }
    const auto& target = context.target.of(message.request->head.target());
    if (!target || !shared::destination_of_absolute_target(*target, true, made_in_place)) {
      return false;
    }
    destination = &made_in_place;
  }
  const bool ipv6 = destination->kind == shared::Destination::HostKind::kIpv6;
  if (ipv6) host_port.push_back('[');
  host_port.append(destination->host.data(), destination->host.data() + destination->host.size());
  if (ipv6) host_port.push_back(']');
  std::array<char, 6> digits{':'};
  const char* const end =
      std::to_chars(digits.data() + 1, digits.data() + digits.size(), destination->port).ptr;
  host_port.append(digits.data(), end);
  return true;
}

void warn_unchecked() {
  // Only a request the destination step did not give a destination gets here; forwarding fails
  // it.
  KESTRO_WARN(kTarget,
              "The request URI names no host and port; it is not checked for a loop to the proxy "
              "itself.");
}

}  // namespace

void LoopBlocker::refuse_a_loop(
    shared::BaseContext& context, WorkloadMessage& message, std::string_view address,
    const core::Result<boost::asio::ip::tcp::endpoint>& resolved) const {
  if (!resolved) {
    KESTRO_WARN(kTarget, "Unable to resolve the address {}. Error message: {}", address,
                resolved.error().message());
    return;
  }
  if (!shared::is_connection_to_self(*resolved, listener_port_map(*listener_ports_),
                                     listener_addresses(*listener_addresses_), *host_addresses_)) {
    return;
  }

  context.set_error(std::string(kLoopMessage), directive::EventSeverity::kError);
  KESTRO_ERROR(kTarget, "{}", kLoopMessage);
  respond_with_status(403, std::string(kLoopMessage), context, message);
  KESTRO_DEBUG(kTarget, "LoopBlocker filter end.");
}

StepResult LoopBlocker::process(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "LoopBlocker filter start.");
  if (!message.request) return StepResult::Continue();
  fmt::memory_buffer host_port;
  if (!destination_of(context, message, host_port)) {
    warn_unchecked();
    return StepResult::Continue();
  }
  const std::string_view address(host_port.data(), host_port.size());
  auto resolved = lookup_->resolve_now(address);
  if (!resolved) return StepResult::Wait(look_up(context, message, std::move(host_port)));
  refuse_a_loop(context, message, address, *resolved);
  return StepResult::Continue();
}

boost::asio::awaitable<void> LoopBlocker::look_up(shared::BaseContext& context,
                                                  WorkloadMessage& message,
                                                  fmt::memory_buffer host_port) const {
  const std::string_view address(host_port.data(), host_port.size());
  const auto start = std::chrono::steady_clock::now();
  const auto resolved = co_await lookup_->resolve(address);
  context.destination_lookup_time = std::chrono::steady_clock::now() - start;
  refuse_a_loop(context, message, address, resolved);
}

}  // namespace kestro::proxy::protocols::http::filters
