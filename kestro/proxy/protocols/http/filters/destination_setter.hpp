#pragma once

// Settles the request's destination, the one its head decided (scheme, host, port), and
// rewrites the request's target into the absolute URI it names: scheme "://" host ":" port, then
// the path and query as received. What the directive chose overrides the decision: its service
// endpoint's scheme and port. A request read from a decrypted tunnel goes to the tunnel's host and
// port over https, unless the service endpoint says otherwise. The loop check, forwarding, its
// TLS name check and the access event read the settled destination.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "kestro/proxy/protocols/http/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no state: one object serves every chain (shared_instance()).
//
// A request that cannot be given a destination (no Host header, a Host value outside visible
// ASCII, one that names no host name or IP address, such as one with a percent escape or a second
// port, an absolute-form target with an empty host, a target that is no URI, an authority-form
// target on a method other than CONNECT, an asterisk-form target) is answered 400 with
// "Invalid destination: <reason>" as its error message: forwarding could not name its server.
class DestinationSetter final : public Filter {
 public:
  static DestinationSetter& shared_instance();

  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::protocols::http::filters
