#pragma once

// Host and authority texts as the engine reads them: a Host value or any host[:port] text split
// into host and port, an authority as CONNECT's target or an absolute-form target carries it, and
// the ports that such texts write out of range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"

namespace kestro::proxy::protocols::shared {

struct HostPort {
  // An IP address in its standard text form (IPv6 without brackets), or a host name in lower
  // case: names are case-insensitive, and every policy, cache and check compares them as such.
  std::string host;
  std::optional<std::uint16_t> port;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits a Host header value, or any host[:port] text, into host and port.
//   - "192.0.2.1:8080", "[2001:db8::1]:443": the address and the port;
//   - "192.0.2.1", "2001:db8::1": the address, no port;
//   - otherwise host name [":" port]: the host name must be 1 to 253 ASCII letters, digits, '-'
//     and '.', in '.'-separated labels of 1 to 63 that neither begin nor end with '-', else
//     "Invalid hostname: <host>" (as written); it comes out in lower case. A port that is not a
//     decimal u16 (optional '+') is dropped without error; a second ':' is "Invalid host: <host>".
core::Result<HostPort> split_host_port(std::string_view text);

// Whether the port that `host_port` (a Host value, or an authority's host and port) writes is
// decimal digits alone (after an optional '+', as split_host_port reads it) with a value above
// 65535. Such a port names no port at all; reading it
// as another (or as none, and then a default) would send the request somewhere it never named.
bool has_out_of_range_port(std::string_view host_port);
// The same test of a port's text alone (what follows the host's ':').
bool is_out_of_range_port(std::string_view port);

// An authority as written ([userinfo "@"] host [":" port]); views into the text it was read from.
struct AuthorityText {
  std::optional<std::string_view> userinfo;
  // An IP literal keeps its brackets; percent escapes stay as they are.
  std::string_view host;
  // What follows the host's ':', possibly empty; none without a ':'.
  std::optional<std::string_view> port;
};

// Reads `text` as an RFC 3986 authority and nothing else, as CONNECT's target carries it. Unlike
// boost::urls::parse_authority alone, it also reads a host name that begins like an IPv4 address
// ("10.0.0.1.nip.io:443", "1.2.3.4x:80"), which Boost.URL 1.81 refuses.
std::optional<AuthorityText> parse_authority_text(std::string_view text);

// An authority's host (as AuthorityText or Boost.URL's encoded_host give it) taken as a host: an
// IPv6 literal ("[2001:db8::1]") becomes the address in its standard text form without brackets,
// as split_host_port gives it, so that a directive, a certificate or a Host header can name it;
// a name comes out in lower case, as split_host_port gives it; an IPv4 address or any other
// bracketed text stays as written.
std::string host_of_authority(std::string_view host);

}  // namespace kestro::proxy::protocols::shared
