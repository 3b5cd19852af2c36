#pragma once

// Rewrites the request's target into the absolute URI that forwarding sends to and that the loop
// check resolves: scheme "://" host ":" port, then the path and query as received. The host comes
// from the Host header (in lower case); scheme and port from the directive's service endpoint when
// there is one, else from the request. A request read from a decrypted tunnel goes to the
// tunnel's host and port over https, unless the service endpoint says otherwise.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "kestro/proxy/protocols/http/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no state: one object serves every chain (shared_instance()).
//
// A request that cannot be given such a URI (no Host header, a Host value outside visible ASCII
// and tab, a target that is no URI, an authority-form target on a method other than CONNECT, an
// asterisk-form target, a Host value that does not form a URI) is answered 400 with
// "Invalid destination: <reason>" as its error message: forwarding could not name its server.
class DestinationSetter final : public Filter {
 public:
  static DestinationSetter& shared_instance();

  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;
};

}  // namespace kestro::proxy::protocols::http::filters
