#pragma once

// Helpers that the request service gives its filters.

#include <cstdint>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols::http {

// Where a request's "host" header points.
struct HostHeaderTarget {
  // As split_host_port gives it: an IPv6 address without brackets. A view of the split that the
  // context's reading keeps, good until the context's target is read again.
  std::string_view host;
  std::uint16_t port = 0;

  friend bool operator==(const HostHeaderTarget&, const HostHeaderTarget&) = default;
};

// Host and port from the first "host" entry of the context's request headers. Without a port in
// it, 443 when the first "x-forwarded-proto" entry is exactly "https", else 80. Fails with
// "Missing host Header!" without a "host" entry, and with split_host_port's error for a value
// that is no host[:port]. The split is the one the context's reading keeps for the request's
// other steps.
core::Result<HostHeaderTarget> target_from_host_header(shared::BaseContext& context);

}  // namespace kestro::proxy::protocols::http
