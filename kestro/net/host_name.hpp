#pragma once

// Host names as DNS names are written: ASCII letters, digits and hyphens in dot-separated labels
// (RFC 1123). An internationalised name counts in its ASCII ("xn--") form only.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestro::net {

inline constexpr std::size_t kMaxHostNameLength = 253;
inline constexpr std::size_t kMaxHostLabelLength = 63;

// Why `host` is not a host name, as a clause fit for a log line ("a label is empty"), or none when
// it is one: 1 to 253 bytes of letters, digits, "-" and "."; labels of 1 to 63 bytes that neither
// begin nor end with "-" (so no leading, trailing or doubled dot). Letter case is free.
std::optional<std::string_view> host_name_fault(std::string_view host);

inline bool is_valid_host_name(std::string_view host) { return !host_name_fault(host); }

}  // namespace kestro::net
