#pragma once

// Refuses, with 403, a request whose destination (the one forwarding connects to) resolves to one
// of the proxy's own listeners: forwarding it would bring it back to the proxy, again and again.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "kestro/proxy/dns_forward_lookup.hpp"
#include "kestro/proxy/lib.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/shared/host_addresses.hpp"

namespace kestro::proxy::protocols::http::filters {

// The production lookup, one object for the process.
const DnsForwardLookup& standard_dns_forward_lookup();

// Holds no per-request state: one object serves every chain (shared_instance()).
class LoopBlocker final : public Filter {
 public:
  // `lookup`, the listener records and `host_addresses` must outlive the filter.
  explicit LoopBlocker(
      const DnsForwardLookup& lookup = standard_dns_forward_lookup(),
      const ListenerPortCell& listener_ports = process_listener_ports(),
      const ListenerAddressCell& listener_addresses = process_listener_addresses(),
      const shared::HostAddressCache& host_addresses = shared::process_host_addresses())
      : lookup_(&lookup),
        listener_ports_(&listener_ports),
        listener_addresses_(&listener_addresses),
        host_addresses_(&host_addresses) {}

  // The filter over the standard lookup, the process's listener records and the host's addresses.
  static LoopBlocker& shared_instance();

  // Waits only for a name's lookup: once the destination step has run the destination is mostly
  // written as an address.
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  // Looks `host_port` up and answers 403 when it is one of the proxy's own listeners.
  boost::asio::awaitable<void> look_up(shared::BaseContext& context, WorkloadMessage& message,
                                       fmt::memory_buffer host_port) const;
  // Answers 403 when `resolved` is one of the proxy's own listeners.
  void refuse_a_loop(shared::BaseContext& context, WorkloadMessage& message,
                     std::string_view address,
                     const core::Result<boost::asio::ip::tcp::endpoint>& resolved) const;

  const DnsForwardLookup* lookup_;
  const ListenerPortCell* listener_ports_;
  const ListenerAddressCell* listener_addresses_;
  const shared::HostAddressCache* host_addresses_;
};

}  // namespace kestro::proxy::protocols::http::filters
