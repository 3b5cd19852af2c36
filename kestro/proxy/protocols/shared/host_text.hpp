#pragma once

// The one grammar of hosts and ports in the engine: a Host value or any host[:port] text split
// into host and port, an authority as a request target carries it (CONNECT's target, an
// absolute-form target's), and the ports that such texts write out of
// range. Every reader of such texts in the engine goes through these, and socket_text.hpp's.

#include <boost/url/host_type.hpp>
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

// An authority as written ([userinfo "@"] host [":" port]), in views of the text it was read from.
struct TargetAuthority {
  // The whole authority.
  std::string_view text;
  // None without an '@'.
  std::optional<std::string_view> userinfo;
  // As written: an IP literal keeps its brackets, percent escapes stay as they are; may be empty.
  std::string_view host;
  // The host is a name (none: no authority), an IPv4 address (exactly a dotted quad: a name
  // that only begins like one, "10.0.0.1.nip.io", is a name), or an IP literal.
  boost::urls::host_type host_type = boost::urls::host_type::none;
  // What follows the host's ':' (decimal digits), possibly empty; none without a ':'.
  std::optional<std::string_view> port;

  // The host and, with its ':', the port: the authority without its user information.
  std::string_view host_and_port() const {
    return text.substr(userinfo ? userinfo->size() + 1 : 0);
  }
};

// Reads `text` as an RFC 3986 authority and nothing else, as CONNECT's target and an
// absolute-form target carry it: user information of unreserved bytes, sub-delims, escapes and
// ':'; a host that is an IP literal ("[" IPv6 or IPvFuture "]"), a dotted quad or a reg-name (a
// name that begins like a dotted quad, "10.0.0.1.nip.io", is a reg-name); a port of decimal
// digits. None for anything else.
std::optional<TargetAuthority> parse_authority_text(std::string_view text);

// An authority's host (as TargetAuthority or Boost.URL's encoded_host give it) taken as a host:
// an IPv6 literal ("[2001:db8::1]") becomes the address in its standard text form without
// brackets, as split_host_port gives it, so that a directive, a certificate or a Host header can
// name it; a name comes out in lower case, as split_host_port gives it; an IPv4 address or any
// other bracketed text stays as written.
std::string host_of_authority(std::string_view host);

// The address of an IPv6 literal ("[2001:DB8::1]") in its standard text form without brackets
// ("2001:db8::1"); none for any other text.
std::optional<std::string> ipv6_literal_text(std::string_view host);

}  // namespace kestro::proxy::protocols::shared
